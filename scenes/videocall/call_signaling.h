#pragma once

#include <functional>
#include <memory>
#include <string>

// The scene's requests to the app server, over the RTS session. Each request
// names its event, carries the login token with the user and room it is
// about (all values strings), and hands its caller the reply's code exactly
// once per reply. The session shows nothing itself; only the join reply puts
// a message on screen.
//
// The session is looked up in the component registry on first use; without
// it that first call throws std::out_of_range. GUI thread only.
namespace videocall {

using ResultCallback = std::function<void(int code)>;

// One join request, which its caller may stop waiting for.
class JoinRequest
{
public:
    virtual ~JoinRequest() = default;
    // The reply, whenever it comes, changes nothing in the call state, shows
    // nothing and calls nothing; if it seated the user, the seat is given
    // back with a leave for that room, so that the user is not counted in a
    // room they never enter. Nothing once the reply has been handled.
    virtual void abandon() = 0;
};

// Brings up the messaging channel for the scene; `done` runs once requests
// can be sent, never when the bring-up fails. `failed` (may be empty) runs
// instead when a step of the bring-up reports its failure.
void joinScene(std::function<void()> done, std::function<void()> failed = {});
// How long joinScene() may take, its HTTP retries included, before it has
// either succeeded or failed.
int sceneJoinBudgetMs();
// Logs the engine out of messaging and destroys it. A join abandoned and not
// answered yet cannot get its reply any more: its room is left first.
void leaveScene();
// Later envelopes of the session carry `room_id`.
void setSessionRoomId(const std::string &room_id);

// The engine room for the digits the user typed.
std::string callRoomId(const std::string &room_digits);

void videocallClearUser(ResultCallback done);
// On 200 the call state holds the room, its info, the rtc token and a
// participant list of the local user alone before `done(200)` runs. Other
// codes are shown as a toast. None of that once the request is abandoned.
std::shared_ptr<JoinRequest> videocallJoinRoom(const std::string &user_id, const std::string &room_id,
                                               ResultCallback done);
void videocallLeaveRoom(ResultCallback done);
void videocallStartShareScreen(ResultCallback done);
void videocallEndShareScreen(ResultCallback done);
// On 200 the call state's rtc token is the fresh one from the reply.
void videocallReconnect(ResultCallback done);
// Listens for the server closing a room; `done(200)` runs only for the room
// of the call state. Registering again replaces the earlier listener.
void videocallOnCloseRoom(ResultCallback done);

// The start button's exchange: the local user's stale membership is cleared
// first, then the room of `room_digits` is joined, whatever the clearing
// answered. On a join reply 200 the session is moved to that room before
// `done(200)`; the caller then enters the call and joins the engine room.
void joinCall(const std::string &room_digits, ResultCallback done);

} // namespace videocall
