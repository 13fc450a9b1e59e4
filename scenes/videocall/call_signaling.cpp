#include "scenes/videocall/call_signaling.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "scenes/videocall/call_state.h"
#include "session/session_base.h"
#include "ui/common/toast.h"

#include <QJsonObject>
#include <QJsonValue>
#include <QObject>
#include <QString>
#include <QtDebug>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

namespace videocall {

namespace {

constexpr int kToastMs = 2000;
constexpr int kOk = 200;
constexpr int kRoomFull = 406;

hux::SessionBase &session()
{
    // A failed lookup leaves the handle unset, so the next call looks again.
    static const std::shared_ptr<hux::SessionBase> handle =
        hux::ComponentRegistry::instance().get<hux::SessionBase>(HUX_COMPONENT_KEY(hux::SessionBase));
    return *handle;
}

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

std::string utf8(const QJsonValue &value)
{
    return value.toString().toStdString();
}

int codeOf(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("code")).toInt();
}

QJsonObject responseOf(const QJsonObject &reply)
{
    return reply.value(QStringLiteral("response")).toObject();
}

// The session keeps its token to itself; the data store holds the same one,
// written at every sign-in together with the session's.
QString loginToken()
{
    return QString::fromUtf8(AppDataStore::instance().loginToken());
}

QJsonObject userContent(const std::string &user_id)
{
    return QJsonObject{{QStringLiteral("login_token"), loginToken()}, {QStringLiteral("user_id"), qs(user_id)}};
}

QJsonObject roomContent(const std::string &user_id, const std::string &room_id)
{
    QJsonObject content = userContent(user_id);
    content.insert(QStringLiteral("room_id"), qs(room_id));
    return content;
}

QJsonObject currentRoomContent()
{
    const CallState &state = CallState::instance();
    return roomContent(state.local_user_id, state.room_id);
}

void send(const char *eventName, const QJsonObject &content, std::function<void(const QJsonObject &)> onReply)
{
    session().sendServerMessage(eventName, content, std::move(onReply), false);
}

void sendForCode(const char *eventName, const QJsonObject &content, ResultCallback done)
{
    send(eventName, content, [done = std::move(done)](const QJsonObject &reply) {
        if (done)
            done(codeOf(reply));
    });
}

// JSON numbers are doubles; a value no int64 can hold would make the cast
// undefined, and a room cannot be that old anyway.
int64_t wholeSeconds(double seconds)
{
    if (!std::isfinite(seconds) || seconds <= -9.2e18 || seconds >= 9.2e18)
        return 0;
    return static_cast<int64_t>(seconds);
}

class PendingJoin : public JoinRequest, public std::enable_shared_from_this<PendingJoin>
{
public:
    enum class State { Waiting, Abandoned, Answered };

    PendingJoin(std::string user, std::string room) : user_id(std::move(user)), room_id(std::move(room)) {}
    void abandon() override;

    const std::string user_id;
    const std::string room_id;
    State state = State::Waiting;
};

// Abandoned joins whose reply has not come yet. GUI thread only.
std::vector<std::shared_ptr<PendingJoin>> &abandonedJoins()
{
    static std::vector<std::shared_ptr<PendingJoin>> requests;
    return requests;
}

void forgetAbandoned(const PendingJoin *request)
{
    auto &requests = abandonedJoins();
    requests.erase(std::remove_if(requests.begin(), requests.end(),
                                  [request](const auto &kept) { return kept.get() == request; }),
                   requests.end());
}

void PendingJoin::abandon()
{
    if (state != State::Waiting)
        return;
    state = State::Abandoned;
    // Kept here: the caller lets go of it, and the reply or the end of the
    // scene still has to give back what it may have got.
    abandonedJoins().push_back(shared_from_this());
}

// The leave of the request's room, not the call state's: that may be about
// another room by now, or about none.
void giveBackSeat(const PendingJoin &request)
{
    qInfo().noquote() << QStringLiteral("leaving %1 again: its join was given up on").arg(qs(request.room_id));
    sendForCode("videocallLeaveRoom", roomContent(request.user_id, request.room_id), [](int code) {
        if (code != kOk)
            qWarning().noquote() << QStringLiteral("leaving a room given up on failed, code %1").arg(code);
    });
}

void acceptJoin(const std::string &room_id, const QJsonObject &response)
{
    CallState &state = CallState::instance();
    const int64_t duration = wholeSeconds(response.value(QStringLiteral("duration")).toDouble());
    state.room_id = room_id;
    state.setRoomInfo(RoomInfo{room_id, std::string(), duration});
    state.rtc_token = utf8(response.value(QStringLiteral("rtc_token")));

    Participant self;
    self.user_id = state.local_user_id;
    self.user_name = state.user_name;
    self.duration = duration;
    self.sharing = false;
    self.mic_on = !state.mic_muted;
    self.camera_on = !state.camera_off;
    self.volume = 0;
    state.participants.assign(1, self);
}

} // namespace

void joinScene(std::function<void()> done, std::function<void()> failed)
{
    session().initRts("videocall", std::move(done), std::move(failed));
}

int sceneJoinBudgetMs()
{
    return session().bringUpBudgetMs();
}

void leaveScene()
{
    // Sent before the logout, on the same channel: the app server handles
    // each leave after the join it answers.
    std::vector<std::shared_ptr<PendingJoin>> pending;
    pending.swap(abandonedJoins());
    for (const auto &request : pending) {
        request->state = PendingJoin::State::Answered;
        giveBackSeat(*request);
    }
    session().logoutRts();
}

void setSessionRoomId(const std::string &room_id)
{
    session().setRoomId(room_id);
}

std::string callRoomId(const std::string &room_digits)
{
    return "call_" + room_digits;
}

void videocallClearUser(ResultCallback done)
{
    sendForCode("videocallClearUser", userContent(CallState::instance().local_user_id), std::move(done));
}

std::shared_ptr<JoinRequest> videocallJoinRoom(const std::string &user_id, const std::string &room_id,
                                               ResultCallback done)
{
    auto request = std::make_shared<PendingJoin>(user_id, room_id);
    std::weak_ptr<PendingJoin> weak = request;
    send("videocallJoinRoom", roomContent(user_id, room_id),
         [weak, room_id, done = std::move(done)](const QJsonObject &reply) {
             const int code = codeOf(reply);
             // A caller that let go of the request without abandoning it
             // still gets its answer.
             if (const std::shared_ptr<PendingJoin> request = weak.lock()) {
                 const bool abandoned = request->state == PendingJoin::State::Abandoned;
                 const bool handled = request->state == PendingJoin::State::Answered;
                 request->state = PendingJoin::State::Answered;
                 forgetAbandoned(request.get());
                 if (handled)
                     return;
                 if (abandoned) {
                     if (code == kOk)
                         giveBackSeat(*request);
                     return;
                 }
             }
             if (code == kOk)
                 acceptJoin(room_id, responseOf(reply));
             else if (code == kRoomFull)
                 Toast::showTip(QObject::tr("network_messsage_406"), kToastMs);
             else
                 Toast::showTip(reply.value(QStringLiteral("message")).toString(), kToastMs);
             if (done)
                 done(code);
         });
    return request;
}

void videocallLeaveRoom(ResultCallback done)
{
    sendForCode("videocallLeaveRoom", currentRoomContent(), std::move(done));
}

void videocallStartShareScreen(ResultCallback done)
{
    sendForCode("videocallStartShareScreen", currentRoomContent(), std::move(done));
}

void videocallEndShareScreen(ResultCallback done)
{
    sendForCode("videocallEndShareScreen", currentRoomContent(), std::move(done));
}

void videocallReconnect(ResultCallback done)
{
    send("videocallReconnect", currentRoomContent(), [done = std::move(done)](const QJsonObject &reply) {
        const int code = codeOf(reply);
        if (code == kOk)
            CallState::instance().rtc_token = utf8(responseOf(reply).value(QStringLiteral("rtc_token")));
        if (done)
            done(code);
    });
}

void videocallOnCloseRoom(ResultCallback done)
{
    session().addEventListener("videocallOnCloseRoom", [done = std::move(done)](const QJsonObject &data) {
        const std::string &current = CallState::instance().room_id;
        // Before the first join there is no room to close, whatever the
        // notice says.
        if (current.empty() || utf8(data.value(QStringLiteral("room_id"))) != current)
            return;
        if (done)
            done(kOk);
    });
}

void joinCall(const std::string &room_digits, ResultCallback done)
{
    const std::string room_id = callRoomId(room_digits);
    videocallClearUser([room_id, done = std::move(done)](int) {
        videocallJoinRoom(CallState::instance().local_user_id, room_id, [room_id, done](int code) {
            if (code == kOk)
                setSessionRoomId(room_id);
            if (done)
                done(code);
        });
    });
}

} // namespace videocall
