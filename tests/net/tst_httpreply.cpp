/*
 * Runs HttpReply requests against a LocalHttpServer or a closed port and checks how they end:
 * time-outs, refused connections, error codes, cut answers and success. start() sends a request
 * and notes its signals in an Outcome, waitForEnd() turns the event loop until the reply has
 * finished and deleted itself, and the test then compares the Outcome with the server's recorded
 * requests and the captured log. Where a server answer or a LogCapture is used, it is set up
 * before start(), so that no attempt is missed.
 */
#include "net/http_reply.h"

#include "net/credential_mask.h"
#include "log_capture.h"
#include "local_http_server.h"

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QtTest>

namespace {

// What a caller saw of one request, in the order it saw it.
struct Outcome
{
    // Turns null once the reply is deleted, which is how waitForEnd() sees that it freed itself.
    QPointer<HttpReply> reply;
    QStringList events;
    int finishedCount = 0;
    bool success = false;
    // No test expects -1, so a reply that never finished differs from one that reported 0, the
    // status without a usable answer.
    int status = -1;
    QString reason;
    QByteArray data;
};

// Starts a GET or a POST; `body` and `contentType` go unused for a GET. The handlers write into
// `outcome` by reference, so it has to outlive the reply. They are connected after the request was
// created, so the tests pass only if even an immediate failure, such as an empty URL, is signalled
// after this function has returned.
HttpReply *start(bool post, const HttpOptions &options, const QUrl &url, Outcome &outcome,
                 const QByteArray &body = QByteArray(),
                 const QByteArray &contentType = QByteArrayLiteral("application/json"))
{
    HttpReply *reply = post ? HttpReply::post(&options, url, body, contentType)
                            : HttpReply::get(&options, url);
    outcome.reply = reply;
    QObject::connect(reply, &HttpReply::error, reply, [&outcome](const QString &message) {
        outcome.events << QStringLiteral("error ") + message;
    });
    QObject::connect(reply, &HttpReply::finished, reply, [&outcome](const HttpReply &r) {
        outcome.events << QStringLiteral("finished");
        ++outcome.finishedCount;
        outcome.success = r.isSuccess();
        outcome.status = r.statusCode();
        outcome.reason = r.reasonPhrase();
        // Taken here because the reply will be gone when the test looks.
        outcome.data = r.data();
    });
    return reply;
}

// Ends once, and the object frees itself with its network reply afterwards.
bool waitForEnd(Outcome &outcome, int timeoutMs)
{
    if (!QTest::qWaitFor([&] { return outcome.finishedCount > 0; }, timeoutMs))
        return false;
    // The count is read again after the deletion, so a second finished signal in between fails the
    // test.
    return QTest::qWaitFor([&] { return outcome.reply.isNull(); }, 1000)
           && outcome.finishedCount == 1;
}

} // namespace

class tst_HttpReply : public QObject
{
    Q_OBJECT

private slots:
    void defaultOptions();
    void unansweredAttemptsTimeOut_data();
    void unansweredAttemptsTimeOut();
    void failureWithoutAnswerEndsAtOnce_data();
    void failureWithoutAnswerEndsAtOnce();
    void errorAnswers_data();
    void errorAnswers();
    void answerCutShortIsAFailure_data();
    void answerCutShortIsAFailure();
    void successFillsData_data();
    void successFillsData();
    void postContentType_data();
    void postContentType();
    void failedPostLogsBodyWithTokensMasked();
};

void tst_HttpReply::defaultOptions()
{
    const HttpOptions *defaults = HttpOptions::defaults();
    // Compares pointers, so both calls have to return the same object.
    QCOMPARE(defaults, HttpOptions::defaults());
    QCOMPARE(defaults->timeoutMs, 10000);
    QCOMPARE(defaults->retryCount, 3);
}

void tst_HttpReply::unansweredAttemptsTimeOut_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("retryCount");

    QTest::newRow("GET, no retries") << false << 0;
    QTest::newRow("GET, two retries") << false << 2;
    QTest::newRow("POST is retried after a time-out too") << true << 1;
}

void tst_HttpReply::unansweredAttemptsTimeOut()
{
    QFETCH(bool, post);
    QFETCH(int, retryCount);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.answerNever();
    const HttpOptions options{200, retryCount};
    const QUrl url = server.url(QStringLiteral("/merisk_demo/login"));
    const int attempts = 1 + retryCount;

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    Outcome outcome;
    start(post, options, url, outcome, QByteArrayLiteral("{}"));
    // With two retries there are 3 attempts of 200 ms, so the wait allows 2600 ms and the end may
    // not come before 550 ms. The 50 ms are slack for a timer that fires slightly early, as Qt's
    // coarse timers may.
    QVERIFY(waitForEnd(outcome, attempts * options.timeoutMs + 2000));

    QVERIFY(clock.elapsed() >= attempts * options.timeoutMs - 50);
    QCOMPARE(server.requests().size(), attempts);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.status, 0);
    QVERIFY(outcome.data.isEmpty());
    // The last attempt logs its time-out too, so there is a line for each attempt and not just for
    // those that were retried.
    QCOMPARE(log.lines().count(QStringLiteral("Timeout ") + url.toString()), attempts);
    // The message is address, status and reason; with status 0 and no reason it ends in a space. A
    // GET gives no error signal, so its caller learns of the failure from finished alone.
    const QStringList expected = post ? QStringList{QStringLiteral("error %1 0 ").arg(url.toString()),
                                                    QStringLiteral("finished")}
                                      : QStringList{QStringLiteral("finished")};
    QCOMPARE(outcome.events, expected);

    for (const LocalHttpServer::Request &request : server.requests()) {
        if (post) {
            QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
            QVERIFY(!request.headers.contains("accept-charset"));
        } else {
            QCOMPARE(request.method, QByteArray("GET"));
            QCOMPARE(request.headers.value("accept-charset"), QByteArray("utf-8"));
            QCOMPARE(request.headers.value("connection"), QByteArray("Keep-Alive"));
        }
    }
}

void tst_HttpReply::failureWithoutAnswerEndsAtOnce_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<QUrl>("url");
    QTest::addColumn<QString>("logLine");

    const QUrl refused(QStringLiteral("http://127.0.0.1:%1/").arg(closedLoopbackPort()));
    // An empty logLine means that no particular line is looked for; the POST has to log the name
    // of the network error.
    QTest::newRow("GET, connection refused") << false << refused << QString();
    QTest::newRow("POST, connection refused")
        << true << refused << QStringLiteral("QNetworkReply::NetworkError::ConnectionRefusedError");
    QTest::newRow("GET, empty URL") << false << QUrl() << QStringLiteral("URL is empty");
}

void tst_HttpReply::failureWithoutAnswerEndsAtOnce()
{
    QFETCH(bool, post);
    QFETCH(QUrl, url);
    QFETCH(QString, logLine);
    // Long enough that a retry after a time-out could not go unnoticed.
    const HttpOptions options{5000, 3};

    LogCapture log;
    QElapsedTimer clock;
    clock.start();
    Outcome outcome;
    start(post, options, url, outcome, QByteArrayLiteral("a=1"));
    QVERIFY(waitForEnd(outcome, 2000));

    QVERIFY(clock.elapsed() < options.timeoutMs);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.status, 0);
    QVERIFY(!log.anyContains(QStringLiteral("Retrying")));
    QVERIFY(!log.anyContains(QStringLiteral("Timeout")));
    if (!logLine.isEmpty())
        QVERIFY2(log.has(logLine), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // A POST gives error and then finished, a GET just finished.
    QCOMPARE(outcome.events.size(), post ? 2 : 1);
    if (post)
        QCOMPARE(outcome.events.first(), QStringLiteral("error %1 0 ").arg(url.toString()));
}

void tst_HttpReply::errorAnswers_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<int>("retryCount");
    QTest::addColumn<int>("attempts");
    QTest::addColumn<QString>("errorName");

    // The POST rows allow three retries and still expect one attempt. errorName is left empty for
    // GETs, which are expected to log no error name.
    QTest::newRow("POST 503 is never retried")
        << true << 503 << QByteArray("Service Unavailable") << 3 << 1
        << QStringLiteral("ServiceUnavailableError");
    QTest::newRow("POST 404") << true << 404 << QByteArray("Not Found") << 3 << 1
                              << QStringLiteral("ContentNotFoundError");
    // For a GET with a 5xx answer the count is retryCount + 2: 3 gives 5, 0 gives 2 and 1 gives 3.
    // After time-outs it is retryCount + 1.
    QTest::newRow("GET 503, default retries: one more than after time-outs")
        << false << 503 << QByteArray("Service Unavailable") << 3 << 5 << QString();
    QTest::newRow("GET 503, no retries still tries twice")
        << false << 503 << QByteArray("Service Unavailable") << 0 << 2 << QString();
    QTest::newRow("GET 500") << false << 500 << QByteArray("Internal Server Error") << 1 << 3
                             << QString();
    // Not a network error for the toolkit, so it ends through the normal
    // finish, where the body must still be left out.
    QTest::newRow("GET 300 ends without network error")
        << false << 300 << QByteArray("Multiple Choices") << 3 << 1 << QString();
    QTest::newRow("GET 404 is not retried") << false << 404 << QByteArray("Not Found") << 3 << 1
                                            << QString();
}

void tst_HttpReply::errorAnswers()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(int, retryCount);
    QFETCH(int, attempts);
    QFETCH(QString, errorName);
    LocalHttpServer server;
    QVERIFY(server.listen());
    // The answer has a body so that the empty data below proves it was dropped.
    server.answerWith(status, reason, QByteArrayLiteral("{\"code\":500}"));
    const HttpOptions options{5000, retryCount};
    const QUrl url = server.url(QStringLiteral("/merisk_demo/common"));

    LogCapture log;
    Outcome outcome;
    start(post, options, url, outcome, QByteArrayLiteral("{}"));
    QVERIFY(waitForEnd(outcome, 3000));

    QCOMPARE(server.requests().size(), attempts);
    QVERIFY(!outcome.success);
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.reason, QString::fromLatin1(reason));
    QVERIFY(outcome.data.isEmpty());
    // The line is the same for each retry, with a fixed 2 in it: five attempts at a 503 leave four
    // equal lines, and a single attempt leaves none.
    QCOMPARE(log.lines().count(QStringLiteral("Retrying %1 2 %2").arg(QString::number(status), url.toString())),
             attempts - 1);
    if (post) {
        QVERIFY(log.has(QStringLiteral("QNetworkReply::NetworkError::") + errorName));
        // Status and reason of the answer follow the address, for example "503 Service
        // Unavailable", and the same text goes to the error signal and to the log.
        const QString message = QStringLiteral("%1 %2 %3").arg(
            url.toString(), QString::number(status), QString::fromLatin1(reason));
        QCOMPARE(outcome.events,
                 QStringList({QStringLiteral("error ") + message, QStringLiteral("finished")}));
        QVERIFY(log.has(QStringLiteral("Http: ") + message));
    } else {
        QVERIFY(!log.anyContains(QStringLiteral("QNetworkReply::NetworkError::")));
        QCOMPARE(outcome.events, QStringList{QStringLiteral("finished")});
    }
}

void tst_HttpReply::answerCutShortIsAFailure_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<bool>("thenClose");
    QTest::addColumn<int>("attempts");

    // One retry allowed: a time-out is retried, a dropped connection is not
    // (unless a GET had a 5xx status line).
    QTest::newRow("GET 200, then silence until the time-out") << false << 200 << false << 2;
    QTest::newRow("POST 200, then silence until the time-out") << true << 200 << false << 2;
    QTest::newRow("GET 200, then the connection drops") << false << 200 << true << 1;
    QTest::newRow("POST 200, then the connection drops") << true << 200 << true << 1;
    // A 5xx status line counts even when the body is cut, so the rule for a 503 holds: one retry
    // allowed gives 3 attempts.
    QTest::newRow("GET 503, then the connection drops, retried as a 503") << false << 503 << true << 3;
}

void tst_HttpReply::answerCutShortIsAFailure()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(bool, thenClose);
    QFETCH(int, attempts);
    LocalHttpServer server;
    QVERIFY(server.listen());
    // The headers announce 27 bytes and 4 arrive, so the client can tell that the answer is
    // incomplete.
    server.answerCutShort(status, "Whatever", QByteArrayLiteral("{\"code\":200,\"message\":\"ok\"}"), 4,
                          thenClose);
    // Short, because the silent rows wait it out twice, about 600 ms in all.
    const HttpOptions options{300, 1};
    const QUrl url = server.url(QStringLiteral("/merisk_demo/login"));

    LogCapture log;
    Outcome outcome;
    start(post, options, url, outcome, QByteArrayLiteral("{}"));
    QVERIFY(waitForEnd(outcome, attempts * options.timeoutMs + 3000));

    QCOMPARE(server.requests().size(), attempts);
    QVERIFY(!outcome.success);
    // A status line did arrive, but a cut answer is reported like no answer at all, with status 0
    // and no reason.
    QCOMPARE(outcome.status, 0);
    QCOMPARE(outcome.reason, QString());
    QVERIFY(outcome.data.isEmpty());
    if (post)
        QCOMPARE(outcome.events, QStringList({QStringLiteral("error %1 0 ").arg(url.toString()),
                                              QStringLiteral("finished")}));
    else
        QCOMPARE(outcome.events, QStringList{QStringLiteral("finished")});
}

void tst_HttpReply::successFillsData_data()
{
    QTest::addColumn<bool>("post");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("reason");
    QTest::addColumn<QByteArray>("body");

    QTest::newRow("GET 200") << false << 200 << QByteArray("OK") << QByteArray("pong");
    QTest::newRow("POST 200 JSON")
        << true << 200 << QByteArray("OK") << QByteArray("{\"code\":200,\"message\":\"ok\"}");
    // Shows that success is not tied to 200.
    QTest::newRow("POST 201") << true << 201 << QByteArray("Created") << QByteArray("made");
}

void tst_HttpReply::successFillsData()
{
    QFETCH(bool, post);
    QFETCH(int, status);
    QFETCH(QByteArray, reason);
    QFETCH(QByteArray, body);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.answerWith(status, reason, body);
    const HttpOptions options{5000, 3};

    Outcome outcome;
    start(post, options, server.url(), outcome, QByteArrayLiteral("{}"));
    QVERIFY(waitForEnd(outcome, 3000));

    // Three retries are allowed, so a success that was sent again would show here.
    QCOMPARE(server.requests().size(), 1);
    QVERIFY(outcome.success);
    QCOMPARE(outcome.status, status);
    QCOMPARE(outcome.reason, QString::fromLatin1(reason));
    QCOMPARE(outcome.data, body);
    QCOMPARE(outcome.events, QStringList{QStringLiteral("finished")});
}

void tst_HttpReply::postContentType_data()
{
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("sent");

    // Passed explicitly, so the JSON default of start() does not step in for the empty type.
    QTest::newRow("empty becomes form") << QByteArray() << QByteArray("application/x-www-form-urlencoded");
    QTest::newRow("JSON kept") << QByteArray("application/json") << QByteArray("application/json");
}

void tst_HttpReply::postContentType()
{
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, sent);
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.answerWith(200, "OK");
    const HttpOptions options{5000, 3};
    // Already percent-encoded, so the comparison below shows whether the body is encoded a second
    // time.
    const QByteArray body = QByteArrayLiteral("user_name=ann&x=%C3%A9");

    Outcome outcome;
    start(true, options, server.url(), outcome, body, contentType);
    QVERIFY(waitForEnd(outcome, 3000));

    QCOMPARE(server.requests().size(), 1);
    const LocalHttpServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.headers.value("content-type"), sent);
    QVERIFY(!request.headers.contains("accept-charset"));
    QCOMPARE(request.body, body);
}

void tst_HttpReply::failedPostLogsBodyWithTokensMasked()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    // A POST is not retried on a 503, so this fails at the first answer.
    server.answerWith(503, "Service Unavailable");
    const HttpOptions options{5000, 3};
    // The same key at two levels, with different values, so that a leak shows which level was
    // missed.
    const QJsonObject content{{QStringLiteral("user_name"), QStringLiteral("ann")},
                              {QStringLiteral("login_token"), QStringLiteral("inner-secret-42")}};
    const QJsonObject envelope{
        {QStringLiteral("event_name"), QStringLiteral("changeUserName")},
        {QStringLiteral("content"), QString::fromUtf8(QJsonDocument(content).toJson())},
        {QStringLiteral("login_token"), QStringLiteral("outer-secret-17")}};

    LogCapture log;
    Outcome outcome;
    start(true, options, server.url(), outcome, QJsonDocument(envelope).toJson());
    QVERIFY(waitForEnd(outcome, 3000));

    QVERIFY(!log.anyContains(QStringLiteral("inner-secret-42")));
    QVERIFY(!log.anyContains(QStringLiteral("outer-secret-17")));
    QString bodyLine;
    for (const QString &line : log.lines()) {
        // The brace picks out the line with the logged JSON body; the line with address and status
        // also starts with "Http: ".
        if (line.startsWith(QStringLiteral("Http: {")))
            bodyLine = line;
    }
    QVERIFY2(!bodyLine.isEmpty(), qPrintable(log.lines().join(QLatin1Char('\n'))));
    // One mask for the token in content and one for the outer token. A body missing from the log
    // would pass the two leak checks above, but not these.
    QCOMPARE(bodyLine.count(QLatin1String(kLoginTokenMask)), 2);
    QVERIFY(bodyLine.contains(QStringLiteral("changeUserName")));
}

// Runs with a QCoreApplication and no GUI. The moc output is included below because the class with
// Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(tst_HttpReply)
#include "tst_httpreply.moc"
