/*
 * Drives the videocall scene's requests and notices through a fake engine and a canned HTTP
 * server. A request test calls the scene, reads the envelope the fake engine recorded, sends back
 * a "return" message with the same request_id from the engine's worker, then waits for the
 * callback's code. Notices take the same way in, but are matched by event name. The registered
 * session and its channel live on from test to test, while init() resets CallState and the fake's
 * records. Slot order therefore matters: the first test needs a registry without a session, and
 * the last one takes the channel down.
 */
#include "scenes/videocall/call_signaling.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/catalogue.h"
#include "app/component_registry.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "session/session_base.h"
#include "tests/fakes/fake_engine.h"
#include "tests/session/canned_http_server.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QTest>
#include <QTranslator>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <stdexcept>

using videocall::CallState;

namespace {

// Goes into both AppDataStore and the session, and is expected back as login_token in the request
// contents.
constexpr char kLoginToken[] = "LOGIN-1";
constexpr char kLocalUser[] = "u-me";
constexpr char kCurrentRoom[] = "call_9";
// Long enough that no connectivity probe runs during the tests.
constexpr int kNoProbe = 3600 * 1000;

QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Answers the joinRTS post that joinScene() makes. The app_id given here is the one later looked
// for in createRTCVideo(app-1).
QByteArray joinRtsAnswer()
{
    return json({{"code", 200},
                 {"message", "ok"},
                 {"response", QJsonObject{{"app_id", "app-1"},
                                          {"rtm_token", "RTM-1"},
                                          {"server_url", "rts://app-server"},
                                          {"server_signature", "SIG-1"},
                                          {"bid", "bid-1"}}}});
}

// The envelopes handed to the engine so far, oldest first.
QList<QJsonObject> sentEnvelopes()
{
    QList<QJsonObject> envelopes;
    for (const std::string &text : zentra_fake::sentServerMessages())
        envelopes << QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    return envelopes;
}

QJsonObject lastEnvelope()
{
    const QList<QJsonObject> all = sentEnvelopes();
    // With nothing sent yet this gives an empty object, so the checks that follow fail on a
    // missing event name instead of reading past the end of a list.
    return all.isEmpty() ? QJsonObject() : all.last();
}

QJsonObject contentOf(const QJsonObject &envelope)
{
    // The content travels as JSON text inside a JSON string, so it has to be parsed a second time.
    return QJsonDocument::fromJson(envelope.value("content").toString().toUtf8()).object();
}

// A text from the app server, as the engine delivers it: from its worker.
void deliverFromServer(const QJsonObject &message)
{
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    // A failed QVERIFY leaves this helper but not the calling test, which then runs into the time
    // limit of its own QTRY_COMPARE.
    QVERIFY(engine);
    const std::string text = json(message).toStdString();
    // The lambda captures the text by value, so it does not depend on this stack frame when it
    // runs on the worker thread.
    engine->fireOnWorker([text](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onMessageReceived(scratch.text(hux::build::kAppServerUid), scratch.text(text));
    });
}

// Copying request_id from the envelope ties the reply to the request that the test has just read.
// The response and the message are sent for failure codes too, so tests can check that they are
// ignored.
void answer(const QJsonObject &envelope, int code, const QJsonObject &response = {},
            const QString &message = QStringLiteral("server says no"))
{
    deliverFromServer({{"message_type", "return"},
                       {"request_id", envelope.value("request_id").toString()},
                       {"code", code},
                       {"message", message},
                       {"response", response}});
}

void inform(const QString &event, const QJsonObject &data)
{
    deliverFromServer({{"message_type", "inform"}, {"event", event}, {"data", data}});
}

// Gives queued work a chance to run when a test expects that nothing happens and so has no
// condition to wait for. One handler may post further events, hence several rounds instead of one.
void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

QString textOf(const Toast *toast)
{
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    // A toast without the label yields an empty text, which shows up as a mismatch in the caller's
    // list instead of a crash.
    return label ? label->text() : QString();
}

QStringList visibleToastTexts()
{
    QStringList texts;
    // Toasts are found as top-level windows, so no pointer to them has to be handed out by the
    // scene.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        auto *toast = qobject_cast<Toast *>(window);
        if (toast && toast->isVisible())
            texts << textOf(toast);
    }
    return texts;
}

void deleteToasts()
{
    // topLevelWidgets() returns a list of its own, so deleting windows does not disturb the loop.
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            delete toast;
    }
}

bool sessionRegistered()
{
    // The lookup reports a missing component by throwing std::out_of_range, so the exception
    // serves as the "no" answer here.
    try {
        hux::ComponentRegistry::instance().getComponent(HUX_COMPONENT_KEY(hux::SessionBase));
        return true;
    } catch (const std::out_of_range &) {
        return false;
    }
}

// Runs one of the scene's requests by name.
void runOperation(const QString &name, videocall::ResultCallback done)
{
    // The names equal the event_name of the envelope, which lets requestContent() use one column
    // both to start a request and to check it. The join arguments u-arg and call_5 differ from
    // u-me and call_9 in CallState, so the content shows which source was used.
    if (name == "videocallClearUser")
        videocall::videocallClearUser(std::move(done));
    else if (name == "videocallJoinRoom")
        videocall::videocallJoinRoom("u-arg", "call_5", std::move(done));
    else if (name == "videocallLeaveRoom")
        videocall::videocallLeaveRoom(std::move(done));
    else if (name == "videocallStartShareScreen")
        videocall::videocallStartShareScreen(std::move(done));
    else if (name == "videocallEndShareScreen")
        videocall::videocallEndShareScreen(std::move(done));
    else if (name == "videocallReconnect")
        videocall::videocallReconnect(std::move(done));
    else
        QFAIL(qPrintable("unknown operation " + name));
}

} // namespace

namespace QTest {
// Lets a failed QCOMPARE print both strings. QTest frees the result with delete[], so it has to
// come from qstrdup().
template <>
inline char *toString(const std::string &text)
{
    return qstrdup(text.c_str());
}
} // namespace QTest

// Qt Test runs the slots in declaration order and calls init() and cleanup() around each data row.
// Moving a slot can change whether a session or channel already exists when it starts.
class TestCallSignaling : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Must stay first: it needs a registry without the session.
    void missingSessionThrows();
    void joinSceneBringsUpTheVideocallChannel();
    void requestContent_data();
    void requestContent();
    void otherFailuresOnlyReachTheCaller_data();
    void otherFailuresOnlyReachTheCaller();
    void joinReply_data();
    void joinReply();
    void joinCallJoinsTheTypedRoom_data();
    void joinCallJoinsTheTypedRoom();
    void reconnectReply_data();
    void reconnectReply();
    void closeRoomInform_data();
    void closeRoomInform();
    void leaveSceneEndsTheChannel();

private:
    void ensureChannel();

    // An installed translator has to stay alive for as long as its texts are wanted, so it is a
    // member and not a local of initTestCase().
    QTranslator m_common;
    std::unique_ptr<CannedHttpServer> m_server;
};

void TestCallSignaling::initTestCase()
{
    // The locale is fixed instead of taken from the machine, because joinReply() compares a toast
    // with the English catalogue text.
    QVERIFY(hux::loadCatalogue(m_common, QStringLiteral("common"), QStringLiteral(":/translations"),
                               QLocale(QLocale::English, QLocale::UnitedStates)));
    QCoreApplication::installTranslator(&m_common);
    m_server = std::make_unique<CannedHttpServer>();
    QVERIFY(m_server->listen());
    m_server->answerPosts({200, "OK", joinRtsAnswer()});
    AppDataStore::instance().setLoginToken(kLoginToken);
}

void TestCallSignaling::init()
{
    // Drops recorded calls and messages so that counts start from zero, such as the single
    // envelope expected in requestContent().
    zentra_fake::reset();
    // Assigns a fresh value to the existing object, so references to the shared record stay valid
    // while its contents go back to the defaults.
    CallState::instance() = CallState();
    CallState &state = CallState::instance();
    // Requests that take no ids read them from here: leaving the room, for example, must send u-me
    // and call_9.
    state.local_user_id = kLocalUser;
    state.user_name = "Me";
    state.room_id = kCurrentRoom;
    // ensureChannel() would register the session, and the missing-session test could then no
    // longer see the lookup fail.
    if (QByteArray(QTest::currentTestFunction()) != "missingSessionThrows")
        ensureChannel();
}

void TestCallSignaling::cleanup()
{
    // Toasts go first so that the next test cannot count them; settle() then runs whatever the
    // test left queued before init() replaces the state.
    deleteToasts();
    settle();
}

// The session the scene finds in the registry, with its messaging channel up.
void TestCallSignaling::ensureChannel()
{
    // Registered once and kept for the rest of the run, so values stored in the session, such as
    // its room id, outlast init().
    if (!sessionRegistered()) {
        auto session = std::make_shared<hux::SessionBase>(m_server->url(), kNoProbe);
        session->setUserId(kLocalUser);
        session->setLoginToken(kLoginToken);
        hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), session);
    }
    // The channel from an earlier test is still up, so there is no need to join the scene again.
    if (RtcEngineWrap::instance().engine())
        return;
    int ready = 0;
    videocall::joinScene([&ready] { ++ready; });
    // Joining needs an HTTP answer and calls back later, so the event loop has to run until the
    // counter reaches 1.
    QTRY_COMPARE(ready, 1);
}

void TestCallSignaling::missingSessionThrows()
{
    // Test names given on the command line can run another test before this one, and then the
    // lookup would succeed.
    if (sessionRegistered())
        QSKIP("the session was registered by an earlier test");
    try {
        videocall::videocallLeaveRoom(nullptr);
        QFAIL("no exception");
    } catch (const std::out_of_range &error) {
        // Compares the text as well as the type, so a registry that reports a missing key in other
        // words fails here.
        QCOMPARE(QByteArray(error.what()), QByteArray("invalid map<K, T> key"));
    }
}

void TestCallSignaling::joinSceneBringsUpTheVideocallChannel()
{
    // init() has already brought the channel up, so it is taken down first to watch a complete
    // join.
    videocall::leaveScene();
    QVERIFY(!RtcEngineWrap::instance().engine());
    // The server's list of posts keeps growing over the run, so the test compares with the count
    // taken here. The fake is reset after leaving, which keeps the calls made by leaveScene() out
    // of the later count.
    const int postsBefore = m_server->postBodies().size();
    zentra_fake::reset();

    int ready = 0;
    videocall::joinScene([&ready] { ++ready; });
    QTRY_COMPARE(ready, 1);

    QCOMPARE(m_server->postBodies().size(), postsBefore + 1);
    const QJsonObject request = QJsonDocument::fromJson(m_server->postBodies().last()).object();
    QCOMPARE(request.value("event_name").toString(), QStringLiteral("joinRTS"));
    // Comparing whole objects also catches an extra key, not just a wrong or missing one.
    QCOMPARE(QJsonDocument::fromJson(request.value("content").toString().toUtf8()).object(),
             (QJsonObject{{"scenes_name", "videocall"}, {"login_token", kLoginToken}}));
    QCOMPARE(zentra_fake::countCalls("createRTCVideo(app-1)"), 1);
}

void TestCallSignaling::requestContent_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QJsonObject>("content");

    const QJsonObject user{{"login_token", kLoginToken}, {"user_id", kLocalUser}};
    QJsonObject room = user;
    room.insert("room_id", kCurrentRoom);

    // CallState holds call_9 at this point, yet clearing the user must not send a room_id.
    QTest::newRow("clear user: the local user") << "videocallClearUser" << user;
    QTest::newRow("join room: the arguments")
        << "videocallJoinRoom" << QJsonObject{{"login_token", kLoginToken}, {"user_id", "u-arg"}, {"room_id", "call_5"}};
    QTest::newRow("leave room: the current room") << "videocallLeaveRoom" << room;
    QTest::newRow("start share") << "videocallStartShareScreen" << room;
    QTest::newRow("end share") << "videocallEndShareScreen" << room;
    QTest::newRow("reconnect") << "videocallReconnect" << room;
}

void TestCallSignaling::requestContent()
{
    QFETCH(QString, operation);
    QFETCH(QJsonObject, content);

    QList<int> codes;
    runOperation(operation, [&codes](int code) { codes << code; });

    // Checked without running the event loop: the request has to reach the engine before the call
    // returns.
    QCOMPARE(sentEnvelopes().size(), 1);
    const QJsonObject envelope = lastEnvelope();
    QCOMPARE(envelope.value("event_name").toString(), operation);
    const QJsonObject sent = contentOf(envelope);
    QCOMPARE(sent, content);
    for (auto it = sent.begin(); it != sent.end(); ++it)
        QVERIFY2(it.value().isString(), qPrintable(it.key()));

    // One payload serves all the operations: it carries the token that join and reconnect take
    // over, and the duration that join reads.
    answer(envelope, 200, {{"rtc_token", "t"}, {"duration", 1}});
    QTRY_COMPARE(codes, QList<int>{200});
}

void TestCallSignaling::otherFailuresOnlyReachTheCaller_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<int>("code");

    QTest::newRow("clear user 500") << "videocallClearUser" << 500;
    QTest::newRow("leave room 404") << "videocallLeaveRoom" << 404;
    // The same 406 raises a toast when it answers a join, as joinReply() checks; here it must stay
    // silent.
    QTest::newRow("start share 406, somebody shares") << "videocallStartShareScreen" << 406;
    QTest::newRow("end share 500") << "videocallEndShareScreen" << 500;
    QTest::newRow("reconnect 419") << "videocallReconnect" << 419;
}

void TestCallSignaling::otherFailuresOnlyReachTheCaller()
{
    QFETCH(QString, operation);
    QFETCH(int, code);

    CallState::instance().rtc_token = "old";
    QList<int> codes;
    runOperation(operation, [&codes](int c) { codes << c; });
    // The failure reply carries a token on purpose: code that copied it without looking at the
    // code would overwrite "old".
    answer(lastEnvelope(), code, {{"rtc_token", "never-used"}});
    QTRY_COMPARE(codes, QList<int>{code});
    // The callback may run before a toast is shown, so queued work is drained before checking that
    // none appeared.
    settle();

    QCOMPARE(visibleToastTexts(), QStringList());
    QCOMPARE(CallState::instance().rtc_token, std::string("old"));
    QCOMPARE(CallState::instance().room_id, std::string(kCurrentRoom));
}

void TestCallSignaling::joinReply_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<QJsonObject>("response");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("toast");
    QTest::addColumn<qint64>("duration");

    // Durations arrive as fractional seconds and are cut, not rounded: 61.9 becomes 61, where
    // rounding would give 62, and 0.4 becomes 0.
    const QJsonObject good{{"rtc_token", "RTC-NEW"}, {"duration", 61.9}};
    QTest::newRow("200, 61.9 s old: 61") << 200 << good << "ok" << QString() << qint64(61);
    QTest::newRow("200, just opened")
        << 200 << QJsonObject{{"rtc_token", "RTC-NEW"}, {"duration", 0.4}} << "ok" << QString() << qint64(0);
    QTest::newRow("200, whole seconds")
        << 200 << QJsonObject{{"rtc_token", "RTC-NEW"}, {"duration", 1199}} << "ok" << QString() << qint64(1199);
    // For 406 the server's message is replaced by the catalogue text; the other failure codes
    // below show the message as sent.
    QTest::newRow("406: room full, catalogue text")
        << 406 << good << "ignored" << "Number of users exceeded the limit" << qint64(0);
    QTest::newRow("500: the server's message") << 500 << good << "x" << "x" << qint64(0);
    QTest::newRow("450: the server's message") << 450 << QJsonObject() << "Login expired" << "Login expired"
                                               << qint64(0);
}

void TestCallSignaling::joinReply()
{
    QFETCH(int, code);
    QFETCH(QJsonObject, response);
    QFETCH(QString, message);
    QFETCH(QString, toast);
    QFETCH(qint64, duration);

    CallState &state = CallState::instance();
    // The two flags get opposite values, so the checks on the new participant notice if microphone
    // and camera are swapped or the negation is lost: muted gives mic_on false, camera not off
    // gives camera_on true.
    state.mic_muted = true;
    state.camera_off = false;
    state.rtc_token = "RTC-OLD";
    // Left over from an earlier call; a successful join replaces them.
    state.participants.push_back({"u-old", "Old", 5, true, true, true, 9});
    state.participants.push_back({"u-other", "Other", 0, false, true, false, 3});

    // What the caller sees when its callback runs.
    QList<int> codes;
    std::string roomAtCallback;
    size_t participantsAtCallback = 0;
    // The callback copies the room and the list size while it runs, which proves that CallState is
    // updated before the caller is told, not just some time later.
    videocall::videocallJoinRoom(kLocalUser, "call_123", [&](int c) {
        codes << c;
        roomAtCallback = CallState::instance().room_id;
        participantsAtCallback = CallState::instance().participants.size();
    });
    answer(lastEnvelope(), code, response, message);
    QTRY_COMPARE(codes, QList<int>{code});

    // A refused join leaves the earlier call's state alone: room call_9, the old token and both
    // old participants remain.
    if (code != 200) {
        QCOMPARE(visibleToastTexts(), QStringList{toast});
        QCOMPARE(state.room_id, std::string(kCurrentRoom));
        QCOMPARE(state.rtc_token, std::string("RTC-OLD"));
        QCOMPARE(state.participants.size(), size_t(2));
        return;
    }

    QCOMPARE(visibleToastTexts(), QStringList());
    QCOMPARE(roomAtCallback, std::string("call_123"));
    QCOMPARE(participantsAtCallback, size_t(1));
    QCOMPARE(state.room_id, std::string("call_123"));
    QCOMPARE(state.room_info.room_id, std::string("call_123"));
    QVERIFY(state.room_info.share_user_id.empty());
    QCOMPARE(state.room_info.duration, int64_t(duration));
    QCOMPARE(state.rtc_token, std::string("RTC-NEW"));

    // The two old entries are gone and the local user is the sole participant, with the name taken
    // from CallState and the same duration as the room.
    QCOMPARE(state.participants.size(), size_t(1));
    const videocall::Participant &self = state.participants.front();
    QCOMPARE(self.user_id, std::string(kLocalUser));
    QCOMPARE(self.user_name, std::string("Me"));
    QCOMPARE(self.duration, int64_t(duration));
    QVERIFY(!self.sharing);
    QVERIFY(!self.mic_on);
    QVERIFY(self.camera_on);
    QCOMPARE(self.volume, 0);
}

// The last column is the room_id on the outer envelope of a request sent after the join, which
// shows the room the session believes it is in.
void TestCallSignaling::joinCallJoinsTheTypedRoom_data()
{
    QTest::addColumn<int>("clearCode");
    QTest::addColumn<int>("joinCode");
    QTest::addColumn<QString>("laterEnvelopeRoom");

    QTest::newRow("cleared, joined") << 200 << 200 << "call_123";
    QTest::newRow("clearing failed, joined anyway") << 500 << 200 << "call_123";
    QTest::newRow("join refused: the session stays out of the room") << 200 << 406 << "";
}

void TestCallSignaling::joinCallJoinsTheTypedRoom()
{
    QFETCH(int, clearCode);
    QFETCH(int, joinCode);
    QFETCH(QString, laterEnvelopeRoom);

    // The session outlives init(), so a room left by the previous row would otherwise hide a join
    // that failed to set it.
    videocall::setSessionRoomId("");
    QList<int> codes;
    videocall::joinCall("123", [&codes](int code) { codes << code; });

    // The join must wait for the answer to the clearing request, so just one envelope is out at
    // this point.
    QCOMPARE(sentEnvelopes().size(), 1);
    QCOMPARE(lastEnvelope().value("event_name").toString(), QStringLiteral("videocallClearUser"));
    answer(lastEnvelope(), clearCode);
    // The join goes out when the clearing answer is handled, whatever its code: 500 leads to a
    // join just as 200 does. The typed "123" has become call_123.
    QTRY_COMPARE(sentEnvelopes().size(), 2);
    const QJsonObject join = lastEnvelope();
    QCOMPARE(join.value("event_name").toString(), QStringLiteral("videocallJoinRoom"));
    QCOMPARE(contentOf(join).value("room_id").toString(), QStringLiteral("call_123"));
    QCOMPARE(contentOf(join).value("user_id").toString(), QString(kLocalUser));
    // The clearing code is not passed on; the caller hears the join's code alone.
    QVERIFY(codes.isEmpty());

    answer(join, joinCode, {{"rtc_token", "RTC-NEW"}, {"duration", 3}});
    QTRY_COMPARE(codes, QList<int>{joinCode});

    // Any further request would do to make the outer room_id visible. After a refused join
    // CallState still holds call_9, so an empty value shows that this field comes from the
    // session.
    videocall::videocallLeaveRoom(nullptr);
    QCOMPARE(lastEnvelope().value("room_id").toString(), laterEnvelopeRoom);
}

void TestCallSignaling::reconnectReply_data()
{
    QTest::addColumn<int>("code");
    QTest::addColumn<std::string>("token");

    QTest::newRow("200: fresh token") << 200 << std::string("RTC-FRESH");
    QTest::newRow("404: old token kept") << 404 << std::string("RTC-OLD");
    QTest::newRow("422: old token kept") << 422 << std::string("RTC-OLD");
}

void TestCallSignaling::reconnectReply()
{
    QFETCH(int, code);
    QFETCH(std::string, token);

    CallState &state = CallState::instance();
    state.rtc_token = "RTC-OLD";
    QList<int> codes;
    videocall::videocallReconnect([&codes](int c) { codes << c; });
    // Failing rows get the same fresh token in the reply, so keeping RTC-OLD proves that the code
    // is checked first.
    answer(lastEnvelope(), code, {{"rtc_token", "RTC-FRESH"}});
    QTRY_COMPARE(codes, QList<int>{code});
    QCOMPARE(state.rtc_token, token);

    // The next engine join of the room goes with whatever token the state holds now.
    VideoCallRtcEngineWrap::instance().joinRoom(state.room_id, state.local_user_id, state.rtc_token);
    // Matches the start of the recorded call, for example room[call_9].joinRoom(RTC-FRESH,u-me,
    // and leaves the remaining arguments open.
    const std::string join = "room[call_9].joinRoom(" + token + ",u-me,";
    const std::vector<std::string> calls = zentra_fake::calls();
    QCOMPARE(std::count_if(calls.begin(), calls.end(),
                           [&](const std::string &call) { return call.compare(0, join.size(), join) == 0; }),
             std::ptrdiff_t(1));
    // Leaves the engine room again so that the next row can join it anew.
    VideoCallRtcEngineWrap::instance().leaveRoom();
}

void TestCallSignaling::closeRoomInform_data()
{
    QTest::addColumn<QJsonObject>("data");
    QTest::addColumn<std::string>("currentRoom");
    QTest::addColumn<bool>("ends");

    QTest::newRow("the current room") << QJsonObject{{"room_id", kCurrentRoom}} << std::string(kCurrentRoom) << true;
    QTest::newRow("another room") << QJsonObject{{"room_id", "call_8"}} << std::string(kCurrentRoom) << false;
    QTest::newRow("no room named") << QJsonObject{{"reason", "time"}} << std::string(kCurrentRoom) << false;
    // A missing room_id reads as empty and so does the current room here; the two must not count
    // as a match.
    QTest::newRow("no room named, none joined yet") << QJsonObject() << std::string() << false;
}

void TestCallSignaling::closeRoomInform()
{
    QFETCH(QJsonObject, data);
    QFETCH(std::string, currentRoom);
    QFETCH(bool, ends);

    CallState::instance().room_id = currentRoom;
    QList<int> codes;
    videocall::videocallOnCloseRoom([&codes](int code) { codes << code; });
    inform("videocallOnCloseRoom", data);
    // An ignored notice gives nothing to wait for, so the queue is drained before the codes are
    // compared.
    settle();
    QCOMPARE(codes, ends ? QList<int>{200} : QList<int>());

    // Notices are handled in order: this one arriving proves the first was
    // looked at and, where it should be, ignored.
    CallState::instance().room_id = "call_control";
    inform("videocallOnCloseRoom", {{"room_id", "call_control"}});
    QTRY_COMPARE(codes.size(), ends ? 2 : 1);
    QCOMPARE(codes.last(), 200);
}

void TestCallSignaling::leaveSceneEndsTheChannel()
{
    // init() made sure of a channel, so the checks below see it go away instead of finding it
    // absent from the start.
    QVERIFY(zentra_fake::engine());
    videocall::leaveScene();
    QVERIFY(!RtcEngineWrap::instance().engine());
    QVERIFY(!zentra_fake::engine());
    const int logout = zentra_fake::indexOfCall("logout()");
    // Rules out a logout that was not recorded, which would otherwise pass the order check below
    // with a negative index. The engine has to be logged out while it still exists.
    QVERIFY(logout >= 0);
    QVERIFY(logout < zentra_fake::indexOfCall("destroyRTCVideo()"));

    // Nothing goes out until the scene is joined again.
    videocall::videocallLeaveRoom(nullptr);
    // The session is still registered, so the request does not throw; it is dropped because there
    // is no engine to carry it. The count spans the whole test, leaveScene() included.
    QCOMPARE(zentra_fake::countCalls("sendServerMessage("), 0);
}

// With QtWidgets in use this macro creates a QApplication, which the toasts need.
QTEST_MAIN(TestCallSignaling)
#include "tst_callsignaling.moc"
