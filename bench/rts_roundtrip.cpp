// The client's RTS path against a running demo server, timed: the session
// signs in over HTTP and brings up the real engine, then sends server
// messages one after another (each waits for its answer), then joins rooms
// (join request to the app server, then the engine room, until the engine
// reports the room joined). Prints one "name value" line per figure.
// Measures only; run by bench/run.sh.

#include "engine/rtc_engine_wrap.h"
#include "net/app_server.h"
#include "net/http_reply.h"
#include "session/session_base.h"

#include <zentra/rtc_video.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTimer>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Swallows Qt's log messages once installed; the figures and fail() write through stdio and still
// come out.
void dropMessages(QtMsgType, const QMessageLogContext &, const QString &) {}

// Runs the event loop until `done` holds or `ms` pass.
bool waitFor(const std::function<bool()> &done, int ms)
{
    QElapsedTimer timer;
    timer.start();
    // The condition is tested before each pass, so one that already holds returns at once. Testing
    // it again on return counts a condition met in the last pass even if the time has run out.
    while (!done() && timer.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 5);
    return done();
}

// Takes a copy, so sorting leaves the caller's samples in order. An odd count gives the middle
// value, an even one the mean of the middle two: 4, 1, 3, 2 sorts to 1, 2, 3, 4 and gives (2 + 3)
// / 2 = 2.5.
double median(std::vector<double> v)
{
    // With no samples there is no element to index, so the result is 0.
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Returns 1 so that main() can print the reason and leave in one statement.
int fail(const char *why)
{
    std::fprintf(stderr, "rts_roundtrip: %s\n", why);
    return 1;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must precede the QApplication constructor, which picks the platform plugin; offscreen needs
    // no display.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 5)
        return fail("usage: rts_roundtrip HTTP_PORT SERVICE_PORT MESSAGES JOINS");
    const QString httpPort = args.at(1);
    const QString servicePort = args.at(2);
    const int messages = args.at(3).toInt();
    const int joins = args.at(4).toInt();
    qInstallMessageHandler(dropMessages);

    const QUrl login(QStringLiteral("http://127.0.0.1:%1/merisk_demo/login").arg(httpPort));
    setServiceUrl(QStringLiteral("ws://127.0.0.1:%1").arg(servicePort).toUtf8().constData());

    QJsonObject signedIn;
    HttpReply *reply = HttpReply::post(nullptr, login, passwordFreeLoginEnvelope(QStringLiteral("Bench")),
                                       "application/json");
    // A reply that is not JSON or has no "response" object leaves signedIn empty, so a failed
    // sign-in shows up as the 10 second timeout.
    QObject::connect(reply, &HttpReply::finished, [&](const HttpReply &r) {
        signedIn = QJsonDocument::fromJson(r.data()).object().value("response").toObject();
    });
    if (!waitFor([&] { return !signedIn.isEmpty(); }, 10000))
        return fail("no sign-in");
    const std::string userId = signedIn.value("user_id").toString().toStdString();
    const QString loginToken = signedIn.value("login_token").toString();

    auto session = std::make_unique<hux::SessionBase>(login, 600000);
    session->setUserId(userId);
    session->setLoginToken(loginToken.toStdString());
    bool ready = false;
    session->initRts("videocall", [&] { ready = true; });
    if (!waitFor([&] { return ready; }, 15000))
        return fail("the RTS session did not come up");

    const QJsonObject userContent{{"login_token", loginToken}, {"user_id", QString::fromStdString(userId)}};
    // One request, timed from the send to its answer; nullopt when none came.
    const auto roundTrip = [&](const char *event, const QJsonObject &content,
                               QJsonObject *answerOut) -> std::optional<double> {
        // Shared with the callback, so an answer arriving after the timeout still writes to a live
        // object and not to a dead local.
        auto answer = std::make_shared<QJsonObject>();
        QElapsedTimer timer;
        timer.start();
        session->sendServerMessage(event, content, [answer](const QJsonObject &a) { *answer = a; }, false);
        // Emptiness marks "no answer yet", so an empty answer object also counts as unanswered
        // after 3 seconds.
        if (!waitFor([&] { return !answer->isEmpty(); }, 3000))
            return std::nullopt;
        const double us = timer.nsecsElapsed() / 1000.0;
        if (answerOut)
            *answerOut = *answer;
        return us;
    };

    // The app server logs in to messaging just after it announces itself.
    bool warm = false;
    // Up to ten tries of at most about 3 seconds each; none of them enters the figures.
    for (int i = 0; i < 10 && !warm; ++i)
        warm = roundTrip("videocallClearUser", userContent, nullptr).has_value();
    if (!warm)
        return fail("no answer from the app server");

    std::vector<double> trips;
    QElapsedTimer all;
    all.start();
    // One message is in flight at a time, so the rate below reflects sequential round trips.
    for (int i = 0; i < messages; ++i) {
        const auto us = roundTrip("videocallClearUser", userContent, nullptr);
        if (!us)
            return fail("a server message went unanswered");
        trips.push_back(*us);
    }
    const double seconds = all.nsecsElapsed() / 1e9;
    std::printf("roundtrip_p50_us %.1f\n", median(trips));
    std::printf("roundtrip_msgs_per_s %.0f\n", messages / seconds);

    std::vector<double> joined;
    RtcEngineWrap &wrap = RtcEngineWrap::instance();
    for (int i = 0; i < joins; ++i) {
        // A fresh id each time, call_900000, then call_900001 and so on, lets the handler ignore
        // state events of earlier rooms.
        const std::string roomId = "call_" + std::to_string(900000 + i);
        QJsonObject content = userContent;
        content.insert("room_id", QString::fromStdString(roomId));
        bool inRoom = false;
        // Connected before the join is requested, so the joined event cannot slip past.
        const auto conn = QObject::connect(&wrap, &RtcEngineWrap::sigOnRoomStateChanged,
            [&](std::string room, std::string, int state, std::string) {
                if (room == roomId && state == 0)
                    inRoom = true;
            });
        // Covers both the app server's answer and the engine's join.
        QElapsedTimer timer;
        timer.start();
        QJsonObject answer;
        if (!roundTrip("videocallJoinRoom", content, &answer) || answer.value("code").toInt() != 200)
            return fail("join refused");
        const std::string token = answer.value("response").toObject().value("rtc_token").toString().toStdString();
        wrap.joinRoom(token, roomId, userId, "{}", 0);
        if (!waitFor([&] { return inRoom; }, 5000))
            return fail("the engine room was not joined");
        // Taken before leaving, so the cost of the leave stays out of the figure.
        joined.push_back(timer.nsecsElapsed() / 1000.0);
        // The handler refers to this pass's roomId and inRoom, so it must be gone before they are.
        QObject::disconnect(conn);
        wrap.leaveRoom();
        roundTrip("videocallLeaveRoom", content, nullptr);
    }
    if (joins > 0)
        std::printf("join_p50_us %.1f\n", median(joined));
    std::fflush(stdout);

    session->logoutRts();
    session.reset();
    return 0;
}
