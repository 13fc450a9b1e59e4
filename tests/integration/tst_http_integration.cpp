// The client's HTTP layer against the real demo server: every request goes
// through HttpReply and the envelope helpers, and what the answers claim is
// checked once more in the server's own database.

#include "demo_server_process.h"
#include "server_db.h"
#include "net/app_server.h"
#include "net/http_reply.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPointer>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QVector>
#include <QtTest>

#include <sqlite3.h>

// Drives the client's request functions against one demo server that runs for the whole test
// class, and judges each exchange by the HTTP result, the JSON "code" and the rows left in the
// server's database. A test signs in through signIn or posts through postEvent, await turns the
// self-deleting reply into a plain Outcome, and query reads the database back. Credentials
// gathered on the way collect in m_secrets, and the last step searches the stopped server's log
// for them. The tests of refusals and failures also check that the database is unchanged or that
// the server still answers. The stopped-server test starts a second process, so the shared one
// stays up.
Q_DECLARE_METATYPE(AppServerEndpoint)

namespace {

// Long enough for a loaded machine, short enough that a hang fails fast.
const HttpOptions kQuick{5000, 0};
// For a server that is gone: the request must not wait for the usual 10 s.
const HttpOptions kShort{500, 0};
// Longer than the 5000 ms of kQuick, so a hanging request can report its own time-out before await
// stops waiting for it.
const int kReplyBudgetMs = 8000;

// The one entry in the blocklist. The refusal rows write it in other cases and inside longer
// words, such as "theBADWORDguy", so they also pin down how loosely the server matches.
const QString kBlockedWord = QStringLiteral("badword");

// Anything but Login maps to the common path, so a new endpoint value would need its own case
// here.
QString endpointPath(AppServerEndpoint endpoint)
{
    return endpoint == AppServerEndpoint::Login ? QStringLiteral("/merisk_demo/login")
                                                : QStringLiteral("/merisk_demo/common");
}

// What one HttpReply reported, copied out before the reply deletes itself.
struct Outcome
{
    // A count, not a flag, so that a reply that finishes twice fails the tests comparing it with
    // 1.
    int finishedCount = 0;
    bool success = false;
    // Stays 0 when no HTTP answer arrived; the tests use that to tell a dead server from one that
    // answered with an error.
    int status = 0;
    QByteArray data;
    QStringList errors;
    // True only if the reply deleted itself within the 2 s that await grants after `finished`.
    bool released = false;
    // Time from the start of await to `finished`, or -1 if that never came.
    qint64 elapsedMs = -1;

    bool finished() const { return finishedCount > 0; }
    // A body that is not a JSON object gives an empty object, so the accessors below fall back to
    // their defaults instead of failing.
    QJsonObject json() const { return QJsonDocument::fromJson(data).object(); }
    // -1 stands for a missing or non-numeric "code", so it cannot be mistaken for a real answer
    // such as 200 or 450.
    int code() const { return json().value(QStringLiteral("code")).toInt(-1); }
    QJsonObject response() const { return json().value(QStringLiteral("response")).toObject(); }
    // For failure messages: never the body, which may hold credentials.
    QByteArray describe() const
    {
        // The server's message goes in last, so a percent sign followed by a digit in it is not
        // taken for a placeholder.
        return QStringLiteral("finished %1x, HTTP %2, code %3: %4")
            .arg(finishedCount)
            .arg(status)
            .arg(code())
            .arg(json().value(QStringLiteral("message")).toString())
            .toUtf8();
    }
};

// Runs the event loop until the reply finishes, then until it has deleted itself. Pass the reply
// straight from the call that made it: a signal sent before the connections below is lost. If the
// budget runs out, the Outcome keeps its defaults with finishedCount 0, and the reply is left
// alone.
Outcome await(HttpReply *reply, int budgetMs = kReplyBudgetMs)
{
    Outcome out;
    QElapsedTimer timer;
    timer.start();
    // The reply may be gone at any time once the event loop runs, so from here on its life is
    // watched through this pointer and `reply` itself is not touched after the wait.
    QPointer<HttpReply> guard(reply);
    QSignalSpy errors(reply, &HttpReply::error);
    // The context ends the connection with this function, should the reply
    // outlive the budget.
    QObject context;
    // Copies everything while the reply still exists. The lambda writes to locals by reference;
    // `context` is declared after them and so is destroyed first, which cuts the connection before
    // they go.
    QObject::connect(reply, &HttpReply::finished, &context, [&out, &timer](const HttpReply &r) {
        ++out.finishedCount;
        out.success = r.isSuccess();
        out.status = r.statusCode();
        out.data = r.data();
        out.elapsedMs = timer.elapsed();
    });
    if (QTest::qWaitFor([&out] { return out.finished(); }, budgetMs)) {
        // Waiting for the deletion also gives a second `finished` the time
        // to show up.
        out.released = QTest::qWaitFor([&guard] { return guard.isNull(); }, 2000);
        // The attempt's network manager goes with a deferred delete; until
        // then it holds a keep-alive connection, and the server's shutdown
        // waits for that connection to time out.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
    // Read after the waits, so errors sent after `finished` count too. The spy holds its own
    // copies of the arguments and can be read although the reply is gone.
    for (const QList<QVariant> &args : qAsConst(errors))
        out.errors << args.value(0).toString();
    return out;
}

// Keeps the client's own log lines out of the test output (a failed POST
// logs its whole body, a megabyte in one case) and lets the test read them.
class ClientLog
{
public:
    // Clears the list before installing the handler, so each instance starts with only its own
    // lines. The list is shared, so a second instance alive at the same time would wipe the first
    // one's lines.
    ClientLog()
    {
        lines().clear();
        m_previous = qInstallMessageHandler(&ClientLog::collect);
    }
    // Also runs when a failed QVERIFY returns early from the test, so the previous handler always
    // comes back.
    ~ClientLog() { qInstallMessageHandler(m_previous); }
    // A copy would put the previous handler back a second time, perhaps while the other object is
    // still collecting.
    ClientLog(const ClientLog &) = delete;
    ClientLog &operator=(const ClientLog &) = delete;

    // Matches a whole line exactly, not a part of one.
    bool has(const QString &line) const { return lines().contains(line); }

private:
    // A message handler is a plain function pointer with no object behind it, so the lines have to
    // live in static storage.
    static QStringList &lines()
    {
        static QStringList list;
        return list;
    }
    static void collect(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        lines().append(message);
    }

    QtMessageHandler m_previous = nullptr;
};

struct User
{
    QString id;
    QString name;
    QString token;
};

// "@user" and "@token" in a row's content stand for the signed-in user's
// values, which only exist once the test runs.
QJsonObject withUser(QJsonObject content, const User &user)
{
    // Only top-level values that equal a placeholder exactly are replaced. With id "7",
    // {"user_id": "@user"} becomes {"user_id": "7"}, while a text that merely contains "@user"
    // stays. The content is a copy, so the table row is untouched.
    for (auto it = content.begin(); it != content.end(); ++it) {
        if (it.value() == QJsonValue(QStringLiteral("@user")))
            it.value() = user.id;
        else if (it.value() == QJsonValue(QStringLiteral("@token")))
            it.value() = user.token;
    }
    return content;
}

} // namespace

// Qt Test runs the slots in the order declared here, with initTestCase first and cleanupTestCase
// last, and calls a slot ending in _data to fill the table of the test it is named after.
class tst_HttpIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();

    void login_data();
    void login();
    void renameIsStored();
    void joinRtsGivesCredentials();
    void feedbackRoundTrip();
    void probeGetsAnAnswer_data();
    void probeGetsAnAnswer();
    void refusedEvents_data();
    void refusedEvents();
    void httpFailures_data();
    void httpFailures();
    void stoppedServer_data();
    void stoppedServer();

private:
    // The same endpoint picks both the URL and the envelope, so the two cannot disagree. The
    // options are passed by address, which is fine for kQuick because it lives as long as the
    // program.
    HttpReply *postEvent(AppServerEndpoint endpoint, const QString &event,
                         const QJsonObject &content) const
    {
        return HttpReply::post(&kQuick, m_server.url(endpointPath(endpoint)),
                               makeRequestEnvelope(endpoint, event, content),
                               QByteArrayLiteral("application/json"));
    }
    // Signs in through the client's own login request, with its default options.
    bool signIn(const QString &name, User *user, QByteArray *why);
    QString storedName(const QString &userId) const;

    // Declared before m_server and therefore destroyed after it, so the directory with the key and
    // the database outlives the server object.
    QTemporaryDir m_dir;
    DemoServerProcess::Files m_files;
    DemoServerProcess m_server{QStringLiteral(MERISK_SERVER_PATH)};
    // Every credential the server handed out, to be looked for in its log.
    QStringList m_secrets;
};

// Fills `user` and `why` even when it fails, so the caller can report what came back. Success
// needs one `finished`, a good HTTP result, code 200 and both an id and a token.
bool tst_HttpIntegration::signIn(const QString &name, User *user, QByteArray *why)
{
    const Outcome out =
        await(requestPasswordFreeLogin(name, m_server.url(endpointPath(AppServerEndpoint::Login))));
    const QJsonObject response = out.response();
    user->id = response.value(QStringLiteral("user_id")).toString();
    user->name = response.value(QStringLiteral("user_name")).toString();
    user->token = response.value(QStringLiteral("login_token")).toString();
    // Noted before the verdict, so a token from an otherwise bad answer is still searched for in
    // the log. An empty one is left out, as an empty string is found in any log.
    if (!user->token.isEmpty())
        m_secrets << user->token;
    *why = out.describe();
    return out.finishedCount == 1 && out.success && out.code() == 200 && !user->id.isEmpty()
           && !user->token.isEmpty();
}

// Returns a null string if the query fails or does not find exactly one row, so a comparison with
// a real name then fails.
QString tst_HttpIntegration::storedName(const QString &userId) const
{
    const QueryResult r =
        query(m_files.dbPath, "SELECT user_name FROM users WHERE user_id = ?", {userId});
    return r.ok && r.rows.size() == 1 ? r.rows.first().value(0) : QString();
}

void tst_HttpIntegration::initTestCase()
{
    QVERIFY(m_dir.isValid());
    m_files.keyFile = m_dir.filePath(QStringLiteral("signing.key"));
    m_files.dbPath = m_dir.filePath(QStringLiteral("demo.sqlite"));
    m_files.blocklist = m_dir.filePath(QStringLiteral("blocklist.txt"));
    // The key and the blocklist are written before the start, which is handed their paths.
    QVERIFY(DemoServerProcess::writeKeyFile(m_files.keyFile));
    QVERIFY(DemoServerProcess::writeBlocklist(m_files.blocklist, {kBlockedWord}));

    QString why;
    QVERIFY2(m_server.start(m_files, &why), qPrintable(why));
}

void tst_HttpIntegration::cleanupTestCase()
{
    // Stopped first, so that the exit can be judged and the log is read after the process has
    // ended.
    m_server.stop();
    QVERIFY(m_server.exitedCleanly());
    const QByteArray log = m_server.log();
    // The search below means something only if the requests were logged.
    if (!m_secrets.isEmpty())
        QVERIFY(log.contains("passwordFreeLogin"));
    // The list is empty when only tests that never sign in were selected, and then there is
    // nothing to search for. The failure message does not print the credential.
    for (const QString &secret : qAsConst(m_secrets))
        QVERIFY2(!log.contains(secret.toUtf8()), "a credential reached the server log");
}

void tst_HttpIntegration::login_data()
{
    QTest::addColumn<QString>("name");

    QTest::newRow("latin") << QStringLiteral("Alice");
    QTest::newRow("letters and digits") << QStringLiteral("user2024");
    // Must survive the envelope's JSON-in-JSON and the database as UTF-8.
    QTest::newRow("chinese") << QStringLiteral(u"张三丰");
}

void tst_HttpIntegration::login()
{
    QFETCH(QString, name);

    User user;
    QByteArray why;
    QVERIFY2(signIn(name, &user, &why), why.constData());
    QCOMPARE(user.name, name);
    // The answer alone could just echo the request; this shows that the name was stored under the
    // id that was handed out.
    QCOMPARE(storedName(user.id), name);

    // The database must not be enough to sign in as its users.
    const QueryResult tokens = query(
        m_files.dbPath, "SELECT token_hash FROM login_tokens WHERE user_id = ?", {user.id});
    QVERIFY(tokens.ok);
    // Also guards the first() below, which must not be called on an empty list.
    QCOMPARE(tokens.rows.size(), 1);
    QVERIFY(tokens.rows.first().value(0) != user.token);
}

void tst_HttpIntegration::renameIsStored()
{
    User user;
    QByteArray why;
    QVERIFY2(signIn(QStringLiteral("Carol"), &user, &why), why.constData());
    // Fixes the starting point, so the last check shows a change and not a name that was there all
    // along.
    QCOMPARE(storedName(user.id), QStringLiteral("Carol"));

    // The content carries no user id: the server has to find the user by the token.
    const Outcome out = await(postEvent(AppServerEndpoint::Login, QStringLiteral("changeUserName"),
                                        {{"user_name", "Caroline"}, {"login_token", user.token}}));
    QVERIFY2(out.finishedCount == 1 && out.success, out.describe().constData());
    QCOMPARE(out.code(), 200);
    QVERIFY(out.errors.isEmpty());
    QCOMPARE(storedName(user.id), QStringLiteral("Caroline"));
}

void tst_HttpIntegration::joinRtsGivesCredentials()
{
    User user;
    QByteArray why;
    QVERIFY2(signIn(QStringLiteral("Dan"), &user, &why), why.constData());

    const Outcome out = await(postEvent(AppServerEndpoint::Login, QStringLiteral("joinRTS"),
                                        {{"scenes_name", "videocall"}, {"login_token", user.token}}));
    QVERIFY2(out.finishedCount == 1 && out.success, out.describe().constData());
    QCOMPARE(out.code(), 200);

    const QJsonObject response = out.response();
    // The key doubles as the failure message, so a failure names the missing field without
    // printing any value.
    for (const char *key : {"app_id", "rtm_token", "server_url", "server_signature", "bid"}) {
        const QJsonValue value = response.value(QLatin1String(key));
        QVERIFY2(value.isString() && !value.toString().isEmpty(), key);
    }
    // The loop has just shown both to be non-empty, which the log search needs.
    m_secrets << response.value(QStringLiteral("rtm_token")).toString()
              << response.value(QStringLiteral("server_signature")).toString();
}

void tst_HttpIntegration::feedbackRoundTrip()
{
    User user;
    QByteArray why;
    QVERIFY2(signIn(QStringLiteral("Erin"), &user, &why), why.constData());

    const Outcome infos =
        await(postEvent(AppServerEndpoint::Common, QStringLiteral("coGetBasicInfos"),
                        {{"user_id", user.id}, {"login_token", user.token}, {"platform", "pc"}}));
    QVERIFY2(infos.finishedCount == 1 && infos.success, infos.describe().constData());
    QCOMPARE(infos.code(), 200);

    QString sceneName;
    const QJsonArray scenes = infos.response().value(QStringLiteral("scene_info_list")).toArray();
    // The display name is looked up by its mark instead of being written into the test. Without a
    // break, the last match would win.
    for (const QJsonValue &scene : scenes) {
        if (scene.toObject().value(QStringLiteral("mark")).toString() == QLatin1String("videocall"))
            sceneName = scene.toObject().value(QStringLiteral("name")).toString();
    }
    QVERIFY2(!sceneName.isEmpty(), "no scenario marked videocall");

    // The report is built the way the feedback dialog builds it: a topic with
    // one of its sub-topics.
    QString questionType;
    const QJsonArray topics = infos.response().value(QStringLiteral("feedback_type_list")).toArray();
    // Topics and sub-topics sit under the same key, one level apart. at(0) of an empty array gives
    // an undefined value, which ends up as an empty name, so topics without sub-topics are
    // skipped. A topic "Audio" whose first sub-topic is "Echo" would give "Audio - Echo".
    for (const QJsonValue &topic : topics) {
        const QJsonArray subs =
            topic.toObject().value(QStringLiteral("feedback_type_list")).toArray();
        const QString name = topic.toObject().value(QStringLiteral("name")).toString();
        const QString sub = subs.at(0).toObject().value(QStringLiteral("name")).toString();
        if (!name.isEmpty() && !sub.isEmpty()) {
            questionType = name + QStringLiteral(" - ") + sub;
            break;
        }
    }
    QVERIFY2(!questionType.isEmpty(), "no topic with a sub-topic");

    // The dash and the Chinese characters show that text outside ASCII survives the way into the
    // database.
    const QString description = QStringLiteral(u"Echo after joining — 回声");
    const Outcome submitted =
        await(postEvent(AppServerEndpoint::Common, QStringLiteral("coSubmitFeedback"),
                        {{"user_id", user.id},
                         {"scene_name", sceneName},
                         {"question_type", questionType},
                         {"question_desc", description},
                         {"contact", 2},
                         {"login_token", user.token},
                         {"platform", "pc"}}));
    QVERIFY2(submitted.finishedCount == 1 && submitted.success, submitted.describe().constData());
    QCOMPARE(submitted.code(), 200);

    const QueryResult stored = query(m_files.dbPath,
                                     "SELECT scene_name, question_type, question_desc, contact,"
                                     " platform, device_id, language FROM feedback WHERE user_id = ?",
                                     {user.id});
    QVERIFY(stored.ok);
    QCOMPARE(stored.rows.size(), 1);
    // In the order of the SELECT's columns. Values come back as text, so the number 2 is expected
    // as "2". The device id and language are not in the content above: the envelope has to carry
    // them.
    const QStringList expected{sceneName,  questionType, description,      QStringLiteral("2"),
                               QStringLiteral("pc"), deviceId(), requestLanguage()};
    QCOMPARE(stored.rows.first(), expected);
}

void tst_HttpIntegration::probeGetsAnAnswer_data()
{
    QTest::addColumn<AppServerEndpoint>("endpoint");

    QTest::newRow("login") << AppServerEndpoint::Login;
    QTest::newRow("common") << AppServerEndpoint::Common;
}

void tst_HttpIntegration::probeGetsAnAnswer()
{
    QFETCH(AppServerEndpoint, endpoint);

    const Outcome out = await(HttpReply::get(&kQuick, m_server.url(endpointPath(endpoint))));
    QCOMPARE(out.finishedCount, 1);
    // Any HTTP answer means the server is reachable, whatever the status.
    QVERIFY2(out.status != 0, out.describe().constData());
    // A GET answered with an error status must not raise an error signal either, so success is
    // deliberately not checked.
    QVERIFY(out.errors.isEmpty());
    QVERIFY(out.released);
}

void tst_HttpIntegration::refusedEvents_data()
{
    QTest::addColumn<AppServerEndpoint>("endpoint");
    QTest::addColumn<QString>("event");
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<int>("code");

    const auto login = AppServerEndpoint::Login;
    const auto common = AppServerEndpoint::Common;
    // A valid report. Each variant below changes a single field, so the refusal can only come from
    // that field.
    const QJsonObject feedback{{"user_id", "@user"},      {"scene_name", "Group Video Call"},
                               {"question_type", "Other"}, {"question_desc", "fine"},
                               {"contact", 1},             {"login_token", "@token"},
                               {"platform", "pc"}};
    QJsonObject feedbackUnknownToken = feedback;
    feedbackUnknownToken.insert(QStringLiteral("login_token"), QStringLiteral("no-such-token"));
    QJsonObject feedbackBlocked = feedback;
    feedbackBlocked.insert(QStringLiteral("question_desc"), QStringLiteral("it is a BadWord, really"));

    // In this table 450 is expected for a token that is missing, unknown or not the given user's,
    // and 430 for a blocked word.
    QTest::newRow("unknown token: changeUserName")
        << login << "changeUserName"
        << QJsonObject{{"user_name", "Bob"}, {"login_token", "no-such-token"}} << 450;
    QTest::newRow("unknown token: joinRTS")
        << login << "joinRTS"
        << QJsonObject{{"scenes_name", "videocall"}, {"login_token", "no-such-token"}} << 450;
    QTest::newRow("no token: joinRTS")
        << login << "joinRTS" << QJsonObject{{"scenes_name", "videocall"}} << 450;
    QTest::newRow("unknown token: coGetBasicInfos")
        << common << "coGetBasicInfos"
        << QJsonObject{{"user_id", "@user"}, {"login_token", "no-such-token"}, {"platform", "pc"}}
        << 450;
    // The token is good here; only the id is someone else's, so a server that checked the token
    // alone would fail this row.
    QTest::newRow("token of another user: coGetBasicInfos")
        << common << "coGetBasicInfos"
        << QJsonObject{{"user_id", "1000000001"}, {"login_token", "@token"}, {"platform", "pc"}}
        << 450;
    QTest::newRow("unknown token: coSubmitFeedback")
        << common << "coSubmitFeedback" << feedbackUnknownToken << 450;
    // Signing in takes no token, so the name is the only thing to refuse.
    QTest::newRow("blocked word: passwordFreeLogin")
        << login << "passwordFreeLogin" << QJsonObject{{"user_name", "theBADWORDguy"}} << 430;
    QTest::newRow("blocked word: changeUserName")
        << login << "changeUserName"
        << QJsonObject{{"user_name", "Badword1"}, {"login_token", "@token"}} << 430;
    QTest::newRow("blocked word: coSubmitFeedback")
        << common << "coSubmitFeedback" << feedbackBlocked << 430;
}

void tst_HttpIntegration::refusedEvents()
{
    QFETCH(AppServerEndpoint, endpoint);
    QFETCH(QString, event);
    QFETCH(QJsonObject, content);
    QFETCH(int, code);

    User user;
    QByteArray why;
    QVERIFY2(signIn(QStringLiteral("Frank"), &user, &why), why.constData());
    // One row with two columns, so comparing the rows compares both counts at once.
    const char *countBoth = "SELECT (SELECT COUNT(*) FROM users), (SELECT COUNT(*) FROM feedback)";
    // Counted after the sign-in, which may itself add a user, so that a difference can only come
    // from the refused event.
    const QueryResult before = query(m_files.dbPath, countBoth);
    QVERIFY(before.ok);

    const Outcome out = await(postEvent(endpoint, event, withUser(content, user)));
    // A refused event is still a good HTTP answer; the refusal is in "code".
    QVERIFY2(out.finishedCount == 1 && out.success, out.describe().constData());
    QCOMPARE(out.status, 200);
    QVERIFY(out.errors.isEmpty());
    QCOMPARE(out.code(), code);
    QVERIFY(!out.json().value(QStringLiteral("message")).toString().isEmpty());

    // Nothing of a refused event reaches the database.
    const QueryResult after = query(m_files.dbPath, countBoth);
    QVERIFY(after.ok);
    QCOMPARE(after.rows, before.rows);
    // A rename would leave both counts alone, so the name is checked separately.
    QCOMPARE(storedName(user.id), QStringLiteral("Frank"));
}

void tst_HttpIntegration::httpFailures_data()
{
    // The bodies are posted as they stand, without postEvent, because an envelope helper could not
    // produce the malformed ones.
    QTest::addColumn<AppServerEndpoint>("endpoint");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    QTest::newRow("truncated JSON") << AppServerEndpoint::Login
                                    << QByteArray("{\"event_name\": \"passwordFreeLogin\", ") << 400;
    QTest::newRow("JSON array") << AppServerEndpoint::Common << QByteArray("[\"coGetBasicInfos\"]")
                                << 400;
    QTest::newRow("form data") << AppServerEndpoint::Login << QByteArray("user_name=Alice") << 400;
    QTest::newRow("empty") << AppServerEndpoint::Login << QByteArray() << 400;

    // A well-formed envelope, refused for its size alone.
    const QJsonObject huge{{"user_id", "1000000001"},
                           {"question_desc", QString(1024 * 1024, QLatin1Char('x'))}};
    QTest::newRow("over 1 MiB")
        << AppServerEndpoint::Common
        << makeRequestEnvelope(AppServerEndpoint::Common, QStringLiteral("coSubmitFeedback"), huge)
        << 413;
}

void tst_HttpIntegration::httpFailures()
{
    QFETCH(AppServerEndpoint, endpoint);
    QFETCH(QByteArray, body);
    QFETCH(int, status);

    const QUrl url = m_server.url(endpointPath(endpoint));
    // Must exist before the request is sent, as the failure is logged while await runs.
    ClientLog log;
    const Outcome out =
        await(HttpReply::post(&kQuick, url, body, QByteArrayLiteral("application/json")));
    QCOMPARE(out.finishedCount, 1);
    QVERIFY(!out.success);
    QCOMPARE(out.status, status);
    // The body of an error answer is not passed on as data.
    QVERIFY(out.data.isEmpty());
    QVERIFY(out.released);
    // Exactly one error, which also makes the first() calls below valid.
    QCOMPARE(out.errors.size(), 1);
    // Only the start of the message is fixed: the URL, a space, the status and a space, as in
    // ".../merisk_demo/login 400 ". The wording after it is left open.
    const QString prefix = url.toDisplayString() + QLatin1Char(' ') + QString::number(status)
                           + QLatin1Char(' ');
    QVERIFY2(out.errors.first().startsWith(prefix), qPrintable(out.errors.first()));
    QVERIFY(log.has(QStringLiteral("Http: ") + out.errors.first()));

    // The server shrugs it off and keeps serving.
    QVERIFY(m_server.running());
    // A running process could still be stuck, so a further request has to get an answer.
    const Outcome probe =
        await(HttpReply::get(&kQuick, m_server.url(endpointPath(AppServerEndpoint::Login))));
    QVERIFY2(probe.status != 0, probe.describe().constData());
}

void tst_HttpIntegration::stoppedServer_data()
{
    QTest::addColumn<bool>("post");

    QTest::newRow("GET probe") << false;
    QTest::newRow("POST login") << true;
}

void tst_HttpIntegration::stoppedServer()
{
    QFETCH(bool, post);

    // A server of its own, since stopping the shared one would break cleanupTestCase and any test
    // added after this.
    DemoServerProcess server{QStringLiteral(MERISK_SERVER_PATH)};
    DemoServerProcess::Files files = m_files;
    // Key and blocklist are shared, but the database is not, as m_server still has its own open.
    // The bool is formatted as a number: stopped-0.sqlite for GET, stopped-1.sqlite for POST.
    files.dbPath = m_dir.filePath(QStringLiteral("stopped-%1.sqlite").arg(post));
    QString why;
    QVERIFY2(server.start(files, &why), qPrintable(why));
    // Taken while the server runs, then used again once it is gone.
    const QUrl url = server.url(endpointPath(AppServerEndpoint::Login));
    // Shows that the URL works, so the later failure can only come from the stop. await also lets
    // go of the keep-alive connection, which would otherwise delay the shutdown.
    const Outcome alive = await(HttpReply::get(&kQuick, url));
    QVERIFY2(alive.status != 0, alive.describe().constData());

    server.stop();
    QVERIFY(server.exitedCleanly());

    ClientLog log;
    HttpReply *reply = post ? HttpReply::post(&kShort, url, passwordFreeLoginEnvelope("Gina"),
                                              QByteArrayLiteral("application/json"))
                            : HttpReply::get(&kShort, url);
    const Outcome out = await(reply, 3000);
    QCOMPARE(out.finishedCount, 1);
    QVERIFY(!out.success);
    // No HTTP answer at all, unlike the failures above, which have a status.
    QCOMPARE(out.status, 0);
    QVERIFY(out.data.isEmpty());
    QVERIFY(out.released);
    // Well inside the client's usual 10 s time-out.
    QVERIFY2(out.elapsedMs < 2000, QByteArray::number(out.elapsedMs).constData());
    // A failed POST reports one error, while a failed GET stays silent; a probe's caller has to go
    // by the status. That is also why the log is checked for POST only, where first() has
    // something to return.
    QCOMPARE(out.errors.size(), post ? 1 : 0);
    if (post)
        QVERIFY(log.has(QStringLiteral("Http: ") + out.errors.first()));
}

// The class is defined in this .cpp, so moc's output has to be included below for the Q_OBJECT
// code to be built.
QTEST_MAIN(tst_HttpIntegration)
#include "tst_http_integration.moc"
