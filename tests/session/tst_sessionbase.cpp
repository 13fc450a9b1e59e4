/*
 * Drives hux::SessionBase between a canned HTTP server on loopback and a fake engine, and judges
 * it from outside by recorded engine calls, request bodies, log lines, toasts and the AppDataStore
 * singleton. Many tests start with bringUp(), send a message, read its request id from the last
 * recorded envelope and hand an answer back through the engine's worker thread. Results therefore
 * arrive through the event loop: tests wait with the QTRY macros for what should happen and call
 * settle() before they assert that nothing else did.
 */
#include "session/session_base.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/catalogue.h"
#include "engine/rtc_engine_wrap.h"
#include "net/app_server.h"
#include "tests/fakes/fake_engine.h"
#include "tests/session/canned_http_server.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>
#include <QTranslator>

#include <memory>

namespace {

// These texts are distinct and will not turn up in a log line by chance, so
// credentialsStayOutOfTheLog() can search the whole captured log for them.
constexpr char kLoginToken[] = "LOGIN-SECRET";
constexpr char kRtmToken[] = "RTM-SECRET";
constexpr char kSignature[] = "SIG-SECRET";
constexpr char kRtcToken[] = "RTC-SECRET";
constexpr char kServerUrl[] = "rts://app-server/rts";
constexpr char kUserId[] = "user-1";
// visibleToasts() compares the whole text, so this has to match the displayed notice letter for
// letter.
const QString kNetworkDown = QStringLiteral("No internet connection. Connect to the internet and ty again.");
// Long enough that no probe runs during a test that is not about the probe.
constexpr int kNoProbe = 3600 * 1000;

// Every log message of the process while it is alive.
class LogCapture
{
public:
    LogCapture()
    {
        lines().clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }

    // Static because a Qt message handler is a plain function without user data. The list outlives
    // the object and is emptied by the next constructor; two captures alive at once would share
    // it.
    static QStringList &lines()
    {
        static QStringList all;
        return all;
    }
    // Matches a whole line, leading blanks included. For a part of a line use anyContains().
    bool has(const QString &line) const { return lines().contains(line); }
    QString firstStartingWith(const QString &prefix) const
    {
        for (const QString &line : lines()) {
            if (line.startsWith(prefix))
                return line;
        }
        return QString();
    }
    bool anyContains(const QString &text) const
    {
        for (const QString &line : lines()) {
            if (line.contains(text))
                return true;
        }
        return false;
    }

private:
    // Lines are not passed on to m_previous, so messages logged during a test do not show up in
    // the test output.
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message) { lines().append(message); }
    QtMessageHandler m_previous = nullptr;
};

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The code is a field of the JSON body and independent of the HTTP status, which the Answer
// carries: a 450 here can travel in a reply with HTTP 200. goodBringUp() checks that each response
// field ends up in AppDataStore.
QByteArray joinRtsAnswer(int code = 200, const QString &serverUrl = QString::fromLatin1(kServerUrl))
{
    return json({{"code", code},
                 {"message", "ok"},
                 {"response", QJsonObject{{"app_id", "app-1"},
                                          {"rtm_token", kRtmToken},
                                          {"server_url", serverUrl},
                                          {"server_signature", kSignature},
                                          {"bid", "bid-7"}}}});
}

// Builds the answer to one request, matched by its request id. The message text is the same for
// each code and is not what a toast is expected to show: for 406 the tests look for "Number of
// users exceeded the limit".
std::string returnMessage(const QString &requestId, int code, const QJsonObject &response = {})
{
    return json({{"message_type", "return"},
                 {"request_id", requestId},
                 {"code", code},
                 {"message", "server says no"},
                 {"response", response}})
        .toStdString();
}

// Builds a notice the server sends unasked. It carries no request id, so the session can find its
// receiver only by the event name.
std::string informMessage(const QString &event, const QJsonObject &data)
{
    return json({{"message_type", "inform"}, {"event", event}, {"data", data}}).toStdString();
}

// Gives an empty object when nothing was sent, so lookups on it yield empty strings. It describes
// the latest message only; read it before the test sends another one.
QJsonObject lastSentEnvelope()
{
    const std::vector<std::string> sent = zentra_fake::sentServerMessages();
    if (sent.empty())
        return {};
    return QJsonDocument::fromJson(QByteArray::fromStdString(sent.back())).object();
}

QString lastRequestId()
{
    return lastSentEnvelope().value("request_id").toString();
}

// A message as the engine delivers it: from its worker thread.
void deliver(const std::string &from, const std::string &text)
{
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    // QVERIFY leaves only this function when it fails: the test is marked as failed, nothing is
    // delivered, and the caller runs on.
    QVERIFY(engine);
    // Both strings are captured by copy, so the closure run on the worker does not depend on the
    // caller's temporaries.
    engine->fireOnWorker([from, text](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onMessageReceived(scratch.text(from), scratch.text(text));
    });
}

void deliverFromServer(const std::string &text)
{
    deliver(hux::build::kAppServerUid, text);
}

// Lets forwarded engine events, the session's slots and the work they post
// run to the end.
void settle()
{
    // One round can post work for the next, for example a forwarded event that runs a slot which
    // posts a callback which shows a toast; hence several rounds. The number is fixed and nothing
    // here waits for time to pass, so use a QTRY macro or qWait() for network replies.
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// Finds toasts among the top-level windows, hidden ones included. Tests that expect no toast at
// all count these; visibleToasts() narrows the list to those on screen with a given text.
QList<Toast *> toasts()
{
    QList<Toast *> found;
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            found << toast;
    }
    return found;
}

QString textOf(const Toast *toast)
{
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    return label ? label->text() : QString();
}

QList<Toast *> visibleToasts(const QString &text)
{
    QList<Toast *> found;
    for (Toast *toast : toasts()) {
        if (toast->isVisible() && textOf(toast) == text)
            found << toast;
    }
    return found;
}

} // namespace

// Qt Test finds the private slots through the meta-object and runs init() and cleanup() around
// every data row, so each row gets its own server, log and engine. A slot named like a test with
// "_data" behind it supplies that test's rows.
class TestSessionBase : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sendingBeforeTheServerParamsOnlyLogs();
    void goodBringUp();
    void bringUpBudgetCoversEveryHttpAttempt();
    void callbacksRunAfterTheSlot_data();
    void callbacksRunAfterTheSlot();
    void bringUpFails_data();
    void bringUpFails();
    void envelope_data();
    void envelope();
    void answersNobodyWaitsFor_data();
    void answersNobodyWaitsFor();
    void repeatedKeysAreRefused();
    void messagesFromOthersAreIgnored_data();
    void messagesFromOthersAreIgnored();
    void serverErrorToast_data();
    void serverErrorToast();
    void secondListenerReplacesTheFirst();
    void sendFailures_data();
    void sendFailures();
    void logoutStopsSending();
    void credentialsStayOutOfTheLog_data();
    void credentialsStayOutOfTheLog();
    void changeUserName_data();
    void changeUserName();
    void probeShowsAndHidesTheNotice_data();
    void probeShowsAndHidesTheNotice();

private:
    std::unique_ptr<hux::SessionBase> makeSession(const QUrl &url, int probeMs = kNoProbe);
    std::unique_ptr<hux::SessionBase> makeSession() { return makeSession(m_server->url()); }
    void bringUp(hux::SessionBase &session);

    // Has to live as long as the tests run: installTranslator() keeps the pointer and does not
    // take ownership.
    QTranslator m_common;
    std::unique_ptr<CannedHttpServer> m_server;
    std::unique_ptr<LogCapture> m_log;
};

void TestSessionBase::initTestCase()
{
    // The locale is fixed to US English because the expected toast texts are English; with the
    // machine's own locale the comparisons would depend on where the tests run.
    QVERIFY(hux::loadCatalogue(m_common, QStringLiteral("common"), QStringLiteral(":/translations"),
                               QLocale(QLocale::English, QLocale::UnitedStates)));
    QCoreApplication::installTranslator(&m_common);
}

void TestSessionBase::init()
{
    // The engine goes before the fake is reset, so that calls recorded by its teardown do not
    // count in the coming test. AppDataStore is a singleton too and would otherwise still hold the
    // parameters of the previous row.
    RtcEngineWrap::instance().destroyEngine();
    zentra_fake::reset();
    AppDataStore::instance().setRtsInfo(RtsInfo());
    AppDataStore::instance().setBid(QByteArray());
    m_server = std::make_unique<CannedHttpServer>();
    QVERIFY(m_server->listen());
    // Comes last so that log lines of the preparation stay out of the capture.
    m_log = std::make_unique<LogCapture>();
}

void TestSessionBase::cleanup()
{
    // Gives the message handler back first, so whatever the teardown below logs goes to the
    // previous handler again.
    m_log.reset();
    RtcEngineWrap::instance().destroyEngine();
    m_server.reset();
    // Toasts are top-level windows and can outlive the session that showed them. One left over
    // would be counted by the next row, for instance where serverErrorToast() expects none.
    qDeleteAll(toasts());
    settle();
}

// The session gets a user id and a login token because bring-up needs both: the token goes into
// the joinRTS request, and without a user id the engine login is never made. With the default
// probeMs the connectivity probe stays out of the way.
std::unique_ptr<hux::SessionBase> TestSessionBase::makeSession(const QUrl &url, int probeMs)
{
    auto session = std::make_unique<hux::SessionBase>(url, probeMs);
    session->setUserId(kUserId);
    session->setLoginToken(kLoginToken);
    return session;
}

// Brings the session to the point where messages can be sent, and replaces the server's POST
// answer on the way. A time-out in QTRY_COMPARE returns from this function only, so each caller
// has to check QTest::currentTestFailed() before it goes on.
void TestSessionBase::bringUp(hux::SessionBase &session)
{
    m_server->answerPosts({200, "OK", joinRtsAnswer()});
    int ready = 0;
    session.initRts("videocall", [&ready] { ++ready; });
    QTRY_COMPARE(ready, 1);
}

void TestSessionBase::sendingBeforeTheServerParamsOnlyLogs()
{
    auto session = makeSession();
    // Even with an engine at hand nothing may go out before the server
    // parameters were accepted.
    QCOMPARE(RtcEngineWrap::instance().createEngine("app-1"), 0);
    int answered = 0;
    session->sendServerMessage("videocallJoinRoom", {{"login_token", kLoginToken}},
                               [&answered](const QJsonObject &) { ++answered; }, false);
    settle();

    // This line names the reason: the flag is still false although an engine exists.
    // logoutStopsSending() covers the opposite case, where the flag is set, the engine is gone and
    // this line must not appear.
    QVERIFY(m_log->has("sendServerMessage failed, init_server_completed_: false"));
    QCOMPARE(zentra_fake::countCalls("sendServerMessage("), 0);
    QCOMPARE(answered, 0);
}

// Follows one bring-up through all its stages: the joinRTS POST, the answer's fields in
// AppDataStore, the engine created with the app id from that answer, the login with its RTM token,
// the server parameters and at last the ready callback.
void TestSessionBase::goodBringUp()
{
    auto session = makeSession();
    m_server->answerPosts({200, "OK", joinRtsAnswer()});
    int ready = 0;
    int failed = 0;
    session->initRts("videocall", [&ready] { ++ready; }, [&failed] { ++failed; });
    QTRY_COMPARE(ready, 1);

    // value(0) gives an empty body if no request was kept, so the comparisons below fail instead
    // of reading past the end of the list.
    const QJsonObject request = QJsonDocument::fromJson(m_server->postBodies().value(0)).object();
    QCOMPARE(request.value("event_name").toString(), QStringLiteral("joinRTS"));
    // The content is JSON text inside a JSON string, so it has to be parsed a second time.
    // Comparing objects instead of text leaves the order of the keys out of it.
    QCOMPARE(QJsonDocument::fromJson(request.value("content").toString().toUtf8()).object(),
             (QJsonObject{{"scenes_name", "videocall"}, {"login_token", kLoginToken}}));

    const RtsInfo info = AppDataStore::instance().rtsInfo();
    QCOMPARE(info.app_id, QByteArray("app-1"));
    QCOMPARE(info.rtm_token, QByteArray(kRtmToken));
    QCOMPARE(info.server_url, QByteArray(kServerUrl));
    QCOMPARE(info.server_signature, QByteArray(kSignature));
    QCOMPARE(AppDataStore::instance().bid(), QByteArray("bid-7"));

    QCOMPARE(zentra_fake::countCalls("createRTCVideo(app-1)"), 1);
    QCOMPARE(zentra_fake::countCalls("setBusinessId(bid-7)"), 1);
    QCOMPARE(zentra_fake::countCalls(std::string("login(") + kRtmToken + "," + kUserId + ")"), 1);
    // Once from the login continuation, once more from the login result itself.
    const std::string params = std::string("setServerParams(") + kSignature + "," + kServerUrl + ")";
    QTRY_COMPARE(zentra_fake::countCalls(params), 2);
    settle();
    QCOMPARE(failed, 0);
    // Counts by prefix, whatever the arguments. With the two exact matches above, a total of 2
    // means there was no further call with a different signature or URL.
    QCOMPARE(zentra_fake::countCalls("setServerParams("), 2);
    // The second acceptance finds no ready callback left to run.
    zentra_fake::engine()->drain();
    settle();
    QCOMPARE(ready, 1);
}

void TestSessionBase::callbacksRunAfterTheSlot_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("answer") << true;
    QTest::newRow("notice") << false;
}

void TestSessionBase::callbacksRunAfterTheSlot()
{
    QFETCH(bool, answer);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    // Listener and answer callback raise the same counter, so the final 1 also says that the other
    // one did not run.
    int calls = 0;
    session->addEventListener("videocallOnCloseRoom", [&calls](const QJsonObject &) { ++calls; });
    session->sendServerMessage("videocallJoinRoom", {}, [&calls](const QJsonObject &) { ++calls; }, false);

    // Calls the slot directly on the test's thread instead of going through the worker. A callback
    // run inside the slot would already show in the next check; 0 there means it was put off until
    // the event loop runs.
    session->onMessageReceived(hux::build::kAppServerUid,
                               answer ? returnMessage(lastRequestId(), 200)
                                      : informMessage("videocallOnCloseRoom", {{"room_id", "call_1"}}));
    QCOMPARE(calls, 0);
    QTRY_COMPARE(calls, 1);
}

void TestSessionBase::bringUpBudgetCoversEveryHttpAttempt()
{
    // A POST is attempted again after each time-out: four attempts of ten
    // seconds with the defaults, and the messaging steps come after them.
    const hux::SessionBase byDefault(m_server->url(), kNoProbe);
    QVERIFY(byDefault.bringUpBudgetMs() > 4 * 10000);
    // A time-out of 300 ms with two repeats makes three attempts, 3 * 300 = 900 ms for HTTP alone.
    // The budget must lie above that, since the messaging steps need time as well.
    const hux::SessionBase shortAttempts(m_server->url(), kNoProbe, HttpOptions{300, 2});
    QVERIFY(shortAttempts.bringUpBudgetMs() > 3 * 300);
    QVERIFY(shortAttempts.bringUpBudgetMs() < byDefault.bringUpBudgetMs());
}

void TestSessionBase::bringUpFails_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    // The two engine results have different success values: 0 for the login and 200 for the server
    // parameters. A row that fails at another stage therefore passes 0 and 200 here.
    QTest::addColumn<int>("loginError");
    QTest::addColumn<int>("paramsError");
    QTest::addColumn<QString>("userId");
    QTest::addColumn<QStringList>("warnings");
    QTest::addColumn<bool>("engineCreated");
    QTest::addColumn<bool>("notice");
    // Whether the failure callback runs (once); a step that stays silent cannot report.
    QTest::addColumn<bool>("reported");

    // A refusal in a readable body logs none of the expected warnings and shows no network notice.
    // It stops before the engine exists, because the app id comes only with an accepted answer.
    QTest::newRow("joinRTS code 450") << 200 << joinRtsAnswer(450) << 0 << 200 << kUserId << QStringList() << false
                                      << false << true;
    QTest::newRow("joinRTS unreadable") << 200 << QByteArray("{not json") << 0 << 200 << kUserId
                                        << QStringList{"Json parsing error!"} << false << false << true;
    // The logged line joins the reason phrase and "error code: 500" without a space, and has()
    // wants the line exactly so. Of these rows only this one expects the network notice, as here
    // the HTTP exchange itself failed.
    QTest::newRow("joinRTS transport failure")
        << 500 << QByteArray() << 0 << 200 << kUserId
        << QStringList{"http request fialed: Internal Server Errorerror code: 500"} << false << true << true;
    QTest::newRow("RTS login refused")
        << 200 << joinRtsAnswer() << -1000 << 200 << kUserId
        << QStringList{"login error: error_code -1000", "onLoginResult fail: error_code: -1000"} << true << false
        << true;
    // The blank at the start of the warning belongs to the logged line; has() would not find it
    // without.
    QTest::newRow("server params refused") << 200 << joinRtsAnswer() << 0 << 500 << kUserId
                                           << QStringList{" onServerParamsSetResult fail: errorCode = 500"} << true
                                           << false << true;
    // The login is never called, so no login result arrives that could trigger either callback.
    // That is why this row expects an engine and a warning but no report.
    QTest::newRow("no user id") << 200 << joinRtsAnswer() << 0 << 200 << QString()
                                << QStringList{"login fail because params is illegal: token:******,uid:"} << true
                                << false << false;
}

void TestSessionBase::bringUpFails()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(int, loginError);
    QFETCH(int, paramsError);
    QFETCH(QString, userId);
    QFETCH(QStringList, warnings);
    QFETCH(bool, engineCreated);
    QFETCH(bool, notice);
    QFETCH(bool, reported);

    // Has to be set before initRts(), which leads to the login and the server parameters. The 0 at
    // the end lets message sending succeed, so a message missing later is not the fake's doing.
    zentra_fake::setMessagingAnswers(loginError, paramsError, 0);
    m_server->answerPosts({httpStatus, httpStatus == 200 ? "OK" : "Internal Server Error", body});
    auto session = makeSession();
    // Replaces the id set by makeSession(); in the "no user id" row this makes it empty.
    session->setUserId(userId.toStdString());
    int ready = 0;
    int failed = 0;
    session->initRts("videocall", [&ready] { ++ready; }, [&failed] { ++failed; });

    QTRY_COMPARE(m_server->postBodies().size(), 1);
    for (const QString &warning : warnings)
        QTRY_VERIFY2(m_log->has(warning), qPrintable(warning));
    // Whatever could still follow has had its chance.
    QTest::qWait(100);
    settle();

    QCOMPARE(ready, 0);
    QCOMPARE(failed, reported ? 1 : 0);
    QCOMPARE(zentra_fake::countCalls("createRTCVideo("), engineCreated ? 1 : 0);
    QCOMPARE(visibleToasts(kNetworkDown).size(), notice ? 1 : 0);
    if (userId.isEmpty())
        QCOMPARE(zentra_fake::countCalls("login("), 0);
    // Nothing can be sent over a channel that never came up.
    session->sendServerMessage("videocallJoinRoom", {}, nullptr, false);
    QCOMPARE(zentra_fake::countCalls("sendServerMessage("), 0);
}

void TestSessionBase::envelope_data()
{
    QTest::addColumn<QJsonObject>("content");
    QTest::addColumn<QJsonObject>("expectedContent");

    // An empty content is not sent as it is: the session puts its login token in. The second row
    // brings its own token and must come through unchanged, with nothing added or overwritten.
    QTest::newRow("empty content") << QJsonObject() << QJsonObject{{"login_token", kLoginToken}};
    const QJsonObject own{{"login_token", kLoginToken}, {"user_id", kUserId}, {"room_id", "call_9"}};
    QTest::newRow("own content") << own << own;
}

void TestSessionBase::envelope()
{
    QFETCH(QJsonObject, content);
    QFETCH(QJsonObject, expectedContent);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    // Feeds the envelope's own room_id, which is separate from one inside the content: in the
    // "empty content" row the envelope still says call_9 while the content holds just the token.
    session->setRoomId("call_9");
    session->sendServerMessage("videocallClearUser", content, nullptr, false);

    const QJsonObject envelope = lastSentEnvelope();
    QStringList keys = envelope.keys();
    keys.sort();
    // Compares the complete set of keys, so a field added to the envelope or dropped from it fails
    // here. Keep this list in alphabetical order, as the keys were sorted.
    QCOMPARE(keys, (QStringList{"app_id", "content", "device_id", "event_name", "request_id", "room_id", "user_id"}));
    QCOMPARE(envelope.value("app_id").toString(), QStringLiteral("app-1"));
    QCOMPARE(envelope.value("room_id").toString(), QStringLiteral("call_9"));
    QCOMPARE(envelope.value("user_id").toString(), QString::fromLatin1(kUserId));
    QCOMPARE(envelope.value("event_name").toString(), QStringLiteral("videocallClearUser"));
    QCOMPARE(envelope.value("device_id").toString(), deviceId());
    QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(envelope.value("request_id").toString()).hasMatch());
    QCOMPARE(QJsonDocument::fromJson(envelope.value("content").toString().toUtf8()).object(), expectedContent);

    // Every message gets its own request id.
    session->sendServerMessage("videocallClearUser", content, nullptr, false);
    QVERIFY(lastRequestId() != envelope.value("request_id").toString());
}

void TestSessionBase::answersNobodyWaitsFor_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::newRow("return for an unknown request id") << "unknown";
    QTest::newRow("return twice for the same request id") << "twice";
    QTest::newRow("inform without listener") << "unheard";
}

void TestSessionBase::answersNobodyWaitsFor()
{
    QFETCH(QString, scenario);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    int calls = 0;
    // Listens for a different event than the one the "unheard" row delivers, so that row finds a
    // listener table that is not empty but has no entry for the name.
    session->addEventListener("videocallOnUserJoined", [&calls](const QJsonObject &) { ++calls; });
    session->sendServerMessage("videocallJoinRoom", {}, [&calls](const QJsonObject &) { ++calls; }, false);
    const QString pending = lastRequestId();

    QString warning;
    if (scenario == QLatin1String("unknown")) {
        // Has the form of a real id, 32 lower-case hex digits, but belongs to no request, so it is
        // the lookup that fails and not the format.
        const QString unknown = QStringLiteral("0123456789abcdef0123456789abcdef");
        deliverFromServer(returnMessage(unknown, 200));
        warning = "cannot find the callback with requestId: " + unknown;
    } else if (scenario == QLatin1String("twice")) {
        deliverFromServer(returnMessage(pending, 200));
        // The first answer has to be taken before the second is delivered: taking it uses up the
        // pending entry, and the second then finds nothing under the same id.
        QTRY_COMPARE(calls, 1);
        deliverFromServer(returnMessage(pending, 200));
        warning = "cannot find the callback with requestId: " + pending;
    } else {
        deliverFromServer(informMessage("videocallOnCloseRoom", {{"room_id", "call_1"}}));
        warning = "cannot find the event listener with event name: videocallOnCloseRoom";
    }
    QTRY_VERIFY2(m_log->has(warning), qPrintable(warning));
    settle();
    QCOMPARE(calls, scenario == QLatin1String("twice") ? 1 : 0);
}

// Qt keeps the value a repeated key replaces for good; such a text is
// refused before Qt parses it.
void TestSessionBase::repeatedKeysAreRefused()
{
    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    QStringList rooms;
    session->addEventListener("videocallOnCloseRoom", [&rooms](const QJsonObject &data) {
        rooms << data.value("room_id").toString();
    });
    // Written out as text because a QJsonObject cannot hold the same key twice. Had it been
    // parsed, the later value would have won and the listener would have seen call_2.
    deliverFromServer(R"({"message_type": "inform", "event": "videocallOnCloseRoom",)"
                      R"( "data": {"room_id": "call_1"}, "data": {"room_id": "call_2"}})");
    // This valid message takes the same route after the refused one. Once call_3 has arrived, the
    // earlier text has had its turn, so a list of only call_3 shows that it was dropped whole.
    deliverFromServer(informMessage("videocallOnCloseRoom", {{"room_id", "call_3"}}));
    QTRY_COMPARE(rooms, QStringList{"call_3"});
    settle();
    QCOMPARE(rooms, QStringList{"call_3"});
}

void TestSessionBase::messagesFromOthersAreIgnored_data()
{
    QTest::addColumn<bool>("answer");
    QTest::newRow("return from another participant") << true;
    QTest::newRow("inform from another participant") << false;
}

void TestSessionBase::messagesFromOthersAreIgnored()
{
    QFETCH(bool, answer);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    int calls = 0;
    session->addEventListener("videocallOnCloseRoom", [&calls](const QJsonObject &) { ++calls; });
    // Asks for error toasts, so the 406 in the "answer" row would leave two traces if it were
    // taken from the wrong sender: a callback and a toast.
    session->sendServerMessage("videocallJoinRoom", {}, [&calls](const QJsonObject &) { ++calls; }, true);
    // Built once, with the request id of the message just sent. Both deliveries below then differ
    // only in their sender, and that alone has to decide.
    const std::string message =
        answer ? returnMessage(lastRequestId(), 406) : informMessage("videocallOnCloseRoom", {{"room_id", "call_1"}});

    deliver("peer_user", message);
    settle();
    QCOMPARE(calls, 0);
    QVERIFY(visibleToasts("Number of users exceeded the limit").isEmpty());

    // The same text from the app server is taken: the request was still pending.
    deliverFromServer(message);
    QTRY_COMPARE(calls, 1);
}

void TestSessionBase::serverErrorToast_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("showError");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<bool>("withIcon");

    // A toast needs both a code that has a text and showError: 406 without the flag stays quiet,
    // and so does 200 with it. Whether the icon appears depends on the code, shown for 406 and not
    // for 472.
    QTest::newRow("406 with showError") << 406 << true << "Number of users exceeded the limit" << true;
    QTest::newRow("406 without showError") << 406 << false << QString() << false;
    QTest::newRow("200 with showError") << 200 << true << QString() << false;
    QTest::newRow("472 with showError, no icon") << 472 << true << "Number of co-hosts exceeded the limit" << false;
}

void TestSessionBase::serverErrorToast()
{
    QFETCH(int, code);
    QFETCH(bool, showError);
    QFETCH(QString, toast);
    QFETCH(bool, withIcon);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    QJsonObject answered;
    // Starts at -1 to tell "callback never ran" from "ran while there was no toast", which sets it
    // to 0.
    int toastsWhenCalled = -1;
    session->sendServerMessage(
        "videocallJoinRoom", {},
        [&](const QJsonObject &answer) {
            answered = answer;
            toastsWhenCalled = toasts().size();
        },
        showError);
    deliverFromServer(returnMessage(lastRequestId(), code, {{"room_id", "call_1"}}));

    QTRY_VERIFY(!answered.isEmpty());
    // The callback of a request gets the whole message, with the code at the top and the data
    // under "response". A listener, in contrast, gets just the "data" object of an inform message.
    QCOMPARE(answered.value("code").toInt(), code);
    QCOMPARE(answered.value("response").toObject().value("room_id").toString(), QStringLiteral("call_1"));
    // The callback runs first, the toast comes after it.
    QCOMPARE(toastsWhenCalled, 0);
    settle();
    if (toast.isEmpty()) {
        QCOMPARE(toasts().size(), 0);
        return;
    }
    const QList<Toast *> shown = visibleToasts(toast);
    QCOMPARE(shown.size(), 1);
    const auto *icon = shown.first()->findChild<QLabel *>(QStringLiteral("lbl_icon"));
    QVERIFY(icon);
    // isVisibleTo() asks about the icon's own state relative to the toast, so the result does not
    // hinge on whether the window is on screen at this moment.
    QCOMPARE(icon->isVisibleTo(shown.first()), withIcon);
}

void TestSessionBase::secondListenerReplacesTheFirst()
{
    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    int first = 0;
    QList<QJsonObject> second;
    session->addEventListener("videocallOnCloseRoom", [&first](const QJsonObject &) { ++first; });
    session->addEventListener("videocallOnCloseRoom", [&second](const QJsonObject &data) { second << data; });

    deliverFromServer(informMessage("videocallOnCloseRoom", {{"room_id", "call_1"}}));
    // The second notice shows that a listener stays registered after use, unlike the callback of a
    // request, which is gone after one answer.
    deliverFromServer(informMessage("videocallOnCloseRoom", {{"room_id", "call_2"}}));

    QTRY_COMPARE(second.size(), 2);
    QCOMPARE(first, 0);
    QCOMPARE(second.at(0), (QJsonObject{{"room_id", "call_1"}}));
    QCOMPARE(second.at(1), (QJsonObject{{"room_id", "call_2"}}));
}

void TestSessionBase::sendFailures_data()
{
    QTest::addColumn<bool>("refusedBySend");
    QTest::addColumn<QString>("warning");
    QTest::addColumn<int>("callbacksAfterAnswer");

    QTest::newRow("engine refuses the message")
        << true << "sendServerMessage failed, event_name: videocallJoinRoom" << 0;
    QTest::newRow("send result reports an error")
        << false << "Message send result exception, error_code: 5, event_name: videocallJoinRoom" << 1;
}

void TestSessionBase::sendFailures()
{
    QFETCH(bool, refusedBySend);
    QFETCH(QString, warning);
    QFETCH(int, callbacksAfterAnswer);

    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    // The fault is set only after bringUp(), which needs the channel to work. A result of 0 makes
    // the send call itself fail; in the other row the call succeeds and the error 5 arrives later
    // as its send result, with 0 and 200 repeated for login and parameters.
    if (refusedBySend)
        zentra_fake::setResult("sendServerMessage", 0);
    else
        zentra_fake::setMessagingAnswers(0, 200, 5);

    int calls = 0;
    session->sendServerMessage("videocallJoinRoom", {}, [&calls](const QJsonObject &) { ++calls; }, false);
    QTRY_VERIFY2(m_log->has(warning), qPrintable(warning));

    // A refused message never became pending; one whose delivery the engine
    // reported as failed still waits for its answer.
    deliverFromServer(returnMessage(lastRequestId(), 200));
    settle();
    // The refused row expects 0 callbacks and the "cannot find" line, because the answer meets no
    // pending entry. The other row expects 1 callback and no such line.
    QCOMPARE(calls, callbacksAfterAnswer);
    QCOMPARE(m_log->anyContains("cannot find the callback with requestId: "), callbacksAfterAnswer == 0);
}

void TestSessionBase::logoutStopsSending()
{
    auto session = makeSession();
    bringUp(*session);
    if (QTest::currentTestFailed())
        return;
    session->logoutRts();

    // The logout has to reach the engine before the engine is destroyed. The check for >= 0 is
    // needed too: the order alone would also hold if a missing call were reported as a negative
    // index.
    const int logout = zentra_fake::indexOfCall("logout()");
    QVERIFY(logout >= 0);
    QVERIFY(zentra_fake::indexOfCall("destroyRTCVideo()") > logout);
    QVERIFY(!RtcEngineWrap::instance().engine());

    session->sendServerMessage("videocallLeaveRoom", {}, nullptr, false);
    QCOMPARE(zentra_fake::countCalls("sendServerMessage("), 0);
    // The channel's flag stays: it is the missing engine that stops the message.
    QVERIFY(!m_log->has("sendServerMessage failed, init_server_completed_: false"));
}

void TestSessionBase::credentialsStayOutOfTheLog_data()
{
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("linePrefix");

    QTest::newRow("sent request") << "send" << "sendServerMessage eventName:videocallJoinRoom message: ";
    QTest::newRow("received answer") << "receive" << "SessionBase::onMessageReceived: ";
    QTest::newRow("illegal server params") << "params" << "setServerParams params is illegal: signature:";
}

void TestSessionBase::credentialsStayOutOfTheLog()
{
    QFETCH(QString, scenario);
    QFETCH(QString, linePrefix);

    auto session = makeSession();
    // This row does not use bringUp(): with an empty server URL the parameters are rejected, ready
    // never comes and bringUp() would time out.
    if (scenario == QLatin1String("params")) {
        // No URL: the signature must still not be logged in the warning.
        m_server->answerPosts({200, "OK", joinRtsAnswer(200, QString())});
        session->initRts("videocall", nullptr);
        QTRY_VERIFY(!m_log->firstStartingWith(linePrefix).isEmpty());
        QCOMPARE(m_log->firstStartingWith(linePrefix), linePrefix + "******, url: ");
    } else {
        bringUp(*session);
        if (QTest::currentTestFailed())
            return;
        session->sendServerMessage("videocallJoinRoom", {{"login_token", kLoginToken}, {"room_id", "call_1"}},
                                   nullptr, false);
        if (scenario == QLatin1String("receive")) {
            // Puts secrets at three depths: directly in the response, in a nested object and in an
            // object inside an array. Masking only the top level would leave two of them readable.
            const QJsonObject response{{"rtc_token", kRtcToken},
                                       {"room", QJsonObject{{"login_token", kLoginToken}}},
                                       {"users", QJsonArray{QJsonObject{{"rtc_token", kRtcToken}}}}};
            deliverFromServer(returnMessage(lastRequestId(), 200, response));
        }
        QTRY_VERIFY(!m_log->firstStartingWith(linePrefix).isEmpty());
        const QString line = m_log->firstStartingWith(linePrefix);
        // Asks for the mask itself, so that a line which merely left the value out does not pass
        // for a masked one.
        QVERIFY2(line.contains("******"), qPrintable(line));
        // One mask for each token in the response above: rtc_token, room.login_token and
        // users[0].rtc_token. Adding a token there changes this count.
        if (scenario == QLatin1String("receive"))
            QCOMPARE(line.count("******"), 3);
    }
    settle();
    // Searches everything captured since init(), not just the line picked above. That includes the
    // bring-up, which handles the RTM token and the signature.
    for (const char *secret : {kLoginToken, kRtcToken, kRtmToken, kSignature})
        QVERIFY2(!m_log->anyContains(QString::fromLatin1(secret)), secret);
}

void TestSessionBase::changeUserName_data()
{
    QTest::addColumn<int>("httpStatus");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("expectedCode"); // -1: the callback is not called
    QTest::addColumn<bool>("renamed");

    QTest::newRow("accepted") << 200 << json({{"code", 200}, {"message", "ok"}}) << 200 << true;
    QTest::newRow("refused") << 200 << json({{"code", 500}, {"message", "busy"}}) << 500 << false;
    // A reply whose body cannot be parsed still ends in the callback, with code 0. In the
    // transport failure row the callback stays out and only the log line and the notice tell of
    // it.
    QTest::newRow("unreadable body") << 200 << QByteArray("<html>") << 0 << false;
    QTest::newRow("transport failure") << 503 << QByteArray() << -1 << false;
}

void TestSessionBase::changeUserName()
{
    QFETCH(int, httpStatus);
    QFETCH(QByteArray, body);
    QFETCH(int, expectedCode);
    QFETCH(bool, renamed);

    // init() does not reset the user name, so without this line the name stored by the "accepted"
    // row would still be there in the rows after it.
    AppDataStore::instance().setUserName("Old Name");
    m_server->answerPosts({httpStatus, httpStatus == 200 ? "OK" : "Service Unavailable", body});
    auto session = makeSession();
    QSignalSpy changed(session.get(), &hux::SessionBase::sigUserNameChanged);
    int code = -1;
    session->changeUserName("Neue Name", [&code](int answer) { code = answer; });

    QTRY_COMPARE(m_server->postBodies().size(), 1);
    const QJsonObject request = QJsonDocument::fromJson(m_server->postBodies().first()).object();
    QCOMPARE(request.value("event_name").toString(), QStringLiteral("changeUserName"));
    // The caller passes only the name; the session adds the login token it got from makeSession().
    QCOMPARE(QJsonDocument::fromJson(request.value("content").toString().toUtf8()).object(),
             (QJsonObject{{"user_name", "Neue Name"}, {"login_token", kLoginToken}}));

    if (expectedCode >= 0) {
        QTRY_COMPARE(code, expectedCode);
    } else {
        const QString failed = QStringLiteral("http request fialed: Service Unavailableerror code: 503");
        QTRY_VERIFY(m_log->has(failed));
        // The reply reports once: one line, one notice.
        QTest::qWait(50);
        QCOMPARE(LogCapture::lines().count(failed), 1);
        QCOMPARE(visibleToasts(kNetworkDown).size(), 1);
        QCOMPARE(code, -1);
    }
    // Store and signal go together: both change on code 200 and neither does otherwise, even when
    // the callback ran with 500 or 0.
    QCOMPARE(AppDataStore::instance().userName(), renamed ? QByteArray("Neue Name") : QByteArray("Old Name"));
    QCOMPARE(changed.size(), renamed ? 1 : 0);
    if (renamed)
        QCOMPARE(changed.first().first().toString(), QStringLiteral("Neue Name"));
}

void TestSessionBase::probeShowsAndHidesTheNotice_data()
{
    QTest::addColumn<int>("status");
    // A 404 counts as success for the probe: any HTTP answer shows that the server can be reached,
    // whatever the status says.
    QTest::newRow("server back with 404") << 404;
    QTest::newRow("server back with 200") << 200;
}

void TestSessionBase::probeShowsAndHidesTheNotice()
{
    QFETCH(int, status);

    // A port with nothing behind it yet: every probe is refused.
    CannedHttpServer later;
    // Listening once lets the system pick a free port. The URL is taken before close(), since
    // port() gives 0 afterwards, and the same port is opened again further down.
    QVERIFY(later.listen());
    const QUrl url = later.url();
    later.close();
    auto session = makeSession(url, 50);

    QTRY_COMPARE_WITH_TIMEOUT(visibleToasts(kNetworkDown).size(), 1, 5000);
    // Several more failed probes: still one notice, not a stack of them.
    QTest::qWait(300);
    QCOMPARE(visibleToasts(kNetworkDown).size(), 1);
    int notices = 0;
    // Counts hidden toasts too, so a second notice that was created but is not on screen is found
    // as well.
    for (Toast *toast : toasts())
        notices += textOf(toast) == kNetworkDown ? 1 : 0;
    QCOMPARE(notices, 1);

    // Set before listening, so that the first probe to get through already meets this row's
    // status.
    later.answerGets({status, status == 404 ? "Not Found" : "OK", QByteArray()});
    QVERIFY(later.listen(url.port()));
    QTRY_COMPARE_WITH_TIMEOUT(visibleToasts(kNetworkDown).size(), 0, 5000);
    // Confirms that a probe did reach the server; a notice that went away before any GET arrived
    // fails here.
    QVERIFY(later.gets() > 0);
}

// The class with Q_OBJECT is defined in a .cpp, so the generated moc code has to be included below
// it, where the full class is known.
QTEST_MAIN(TestSessionBase)
#include "tst_sessionbase.moc"
