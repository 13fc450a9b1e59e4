#pragma once

#include "app/component_registry.h"
#include "net/app_server.h"
#include "net/http_reply.h"
#include "zentra/types.h"

#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <functional>
#include <map>
#include <string>

class QTimer;

namespace hux {

class CallbackObject;

// The client's channel to the app server over the engine's real-time
// messaging: gets the credentials over HTTP, brings the engine's messaging
// up, sends requests in the RTS envelope and matches answers to callers by
// request id, hands notices to listeners by event name. Callbacks, listeners
// and the ready callback always run later from the event loop, never inside
// the slot that learnt of them. It also renames the user and keeps probing
// the app server, showing the no-network notice while it cannot be reached.
class SessionBase : public QObject, public IComponent
{
    Q_OBJECT
public:
    using AnswerCallback = std::function<void(const QJsonObject &answer)>;
    using EventListener = std::function<void(const QJsonObject &data)>;

    static constexpr int kProbeIntervalMs = 3000;
    // The messaging login and the server parameters after "joinRTS": two
    // round trips to the engine's service, which answers in well under a
    // second on a working link.
    static constexpr int kMessagingBringUpMs = 10000;

    // The arguments exist for tests; the program keeps the defaults.
    // `httpOptions` are those of the session's own requests ("joinRTS",
    // "changeUserName"); the connectivity probe keeps the defaults.
    explicit SessionBase(const QUrl &loginEndpoint = appServerUrl(AppServerEndpoint::Login),
                         int probeIntervalMs = kProbeIntervalMs,
                         const HttpOptions &httpOptions = *HttpOptions::defaults());
    ~SessionBase() override;

    void setUserId(std::string userId);
    void setLoginToken(std::string loginToken);
    void setRoomId(std::string roomId);

    // `onReady` runs on the GUI thread once requests can be sent; never when
    // any step of the bring-up fails. Then `onFailed` (may be empty) runs
    // instead, once, when a step reports its failure; a step that never
    // answers reports nothing.
    void initRts(const std::string &sceneName, std::function<void()> onReady,
                 std::function<void()> onFailed = {});
    // The longest a bring-up can take before it has either succeeded or
    // failed: "joinRTS" with all its attempts, then the messaging steps.
    int bringUpBudgetMs() const;
    // An empty `content` goes out as {"login_token": ...}. `callback` gets the
    // whole answer; with `showError` a code other than 200 is also toasted.
    void sendServerMessage(const std::string &eventName, const QJsonObject &content, AnswerCallback callback,
                           bool showError);
    // One listener per event; a later one replaces the earlier.
    void addEventListener(const std::string &eventName, EventListener listener);
    void logoutRts();

    // `callback` (may be empty) gets the answer's code; not called when the
    // request fails on the way.
    void changeUserName(const std::string &newName, std::function<void(int code)> callback);

signals:
    // The app server accepted a new name and the data store holds it.
    void sigUserNameChanged(QString newName);

public slots:
    void onLoginResult(std::string uid, int error_code, int elapsed);
    void onServerParamsSetResult(int error);
    void onServerMessageSendResult(int64_t msgid, int error, zentra::ServerACKMsg msg);
    void onMessageReceived(std::string uid, std::string message);

private:
    struct PendingRequest
    {
        bool showError = false;
        AnswerCallback callback;
    };

    void rtsLogin(const std::string &token, std::function<void(int error_code)> continuation);
    void setServerParams(const std::string &signature, const std::string &url);
    void probeConnectivity();
    void post(std::function<void()> work);

    std::function<void(int)> loginCallback;
    std::function<void()> serverParamsCallback;
    std::function<void()> serverParamsFailedCallback;
    int serverParamsResultsAwaited = 0;
    CallbackObject *dispatcher = nullptr;
    QTimer *probeTimer = nullptr;
    std::string userId;
    std::string loginToken;
    std::string roomId;
    bool init_server_completed_ = false;
    std::map<std::string, PendingRequest> pendingRequests;
    std::map<int64_t, QJsonObject> sentMessages;
    std::map<std::string, EventListener> eventListeners;

    QUrl m_loginEndpoint;
    HttpOptions m_httpOptions;
};

} // namespace hux
