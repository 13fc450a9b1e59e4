/*
 * Brings messaging up in a chain of asynchronous steps and then routes server messages to their
 * callers. initRts posts "joinRTS" over HTTP, stores the returned credentials, creates the engine
 * and logs in; the login leads to the server parameters, and their result sets
 * init_server_completed_, without which sendServerMessage refuses to send. The login and parameter
 * steps leave their continuations in members that the matching engine slots take out. Sent
 * requests wait in pendingRequests until onMessageReceived matches an answer, while notices go
 * through eventListeners. A timer runs apart from all this and drives the no-network notice.
 */
#include "session/session_base.h"

#include "json/untrusted_json.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/callback_object.h"
#include "engine/rtc_engine_wrap.h"
#include "net/http_reply.h"
#include "net/credential_mask.h"
#include "net/server_error.h"
#include "session/network_notice.h"

#include <QJsonDocument>
#include <QJsonParseError>
#include <QJsonValue>
#include <QLoggingCategory>
#include <QTimer>
#include <QtDebug>

#include <utility>

namespace hux {

namespace {

// Whether qDebug() output goes anywhere: the message lines are built only then.
bool debugEnabled()
{
    return QLoggingCategory::defaultCategory()->isDebugEnabled();
}

// Stands for a credential in a warning: tells whether it was there, never what it was.
QString credentialMark(const std::string &credential)
{
    // Absence is worth telling apart, because rtsLogin and setServerParams refuse to go on with an
    // empty value.
    return credential.empty() ? QStringLiteral("<empty>") : QString::fromLatin1(kLoginTokenMask);
}

QString qs(const std::string &text)
{
    return QString::fromStdString(text);
}

// A value that is missing or not a string gives an empty string. A numeric "request_id", for
// example, reads as empty, and onMessageReceived then drops the message.
std::string utf8(const QJsonValue &value)
{
    return value.toString().toStdString();
}

// Covers failures of the HTTP request itself; a bad "code" in the body is left to the callers.
// Reason "Bad Gateway" with status 502 logs "http request fialed: Bad Gatewayerror code: 502".
void logTransportFailure(const HttpReply &reply)
{
    qWarning().noquote() << QStringLiteral("http request fialed: ") + reply.reasonPhrase()
                                + QStringLiteral("error code: ") + QString::number(reply.statusCode());
}

} // namespace

SessionBase::SessionBase(const QUrl &loginEndpoint, int probeIntervalMs, const HttpOptions &httpOptions)
    : m_loginEndpoint(loginEndpoint), m_httpOptions(httpOptions)
{
    // Neither this object nor the timer has a parent, so the destructor has to release both.
    dispatcher = new CallbackObject;

    probeTimer = new QTimer;
    probeTimer->setSingleShot(false);
    connect(probeTimer, &QTimer::timeout, this, &SessionBase::probeConnectivity);
    // The first probe comes one interval after construction, not at once: 3000 ms with the
    // default.
    probeTimer->start(probeIntervalMs);

    RtcEngineWrap &wrap = RtcEngineWrap::instance();
    connect(&wrap, &RtcEngineWrap::sigOnLoginResult, this, &SessionBase::onLoginResult);
    connect(&wrap, &RtcEngineWrap::sigOnServerParamsSetResult, this, &SessionBase::onServerParamsSetResult);
    connect(&wrap, &RtcEngineWrap::sigOnServerMessageSendResult, this, &SessionBase::onServerMessageSendResult);
    connect(&wrap, &RtcEngineWrap::sigOnMessageReceived, this, &SessionBase::onMessageReceived);
}

// Stops the timer first so that no further probe starts. deleteLater leaves the deletion of both
// helpers to the event loop, so neither is destroyed in the middle of its own signal.
SessionBase::~SessionBase()
{
    probeTimer->stop();
    probeTimer->deleteLater();
    pendingRequests.clear();
    sentMessages.clear();
    eventListeners.clear();
    dispatcher->deleteLater();
}

// Needed before initRts, because rtsLogin refuses an empty user id.
void SessionBase::setUserId(std::string id)
{
    userId = std::move(id);
}

// Read when a request is built, so a new token affects later requests only.
void SessionBase::setLoginToken(std::string token)
{
    loginToken = std::move(token);
}

void SessionBase::setRoomId(std::string id)
{
    roomId = std::move(id);
}

// Hands the work to the dispatcher instead of calling it, which keeps callers' code out of the
// slot or reply handler that is still running. That code may then send requests or replace
// listeners without disturbing a map being searched.
void SessionBase::post(std::function<void()> work)
{
    emit dispatcher->sigCallback(std::move(work));
}

// ---- Bring-up -------------------------------------------------------------

int SessionBase::bringUpBudgetMs() const
{
    // A POST is tried again only after a time-out, so every attempt may take
    // the whole time-out.
    return (m_httpOptions.retryCount + 1) * m_httpOptions.timeoutMs + kMessagingBringUpMs;
}

void SessionBase::initRts(const std::string &sceneName, std::function<void()> onReady,
                          std::function<void()> onFailed)
{
    const QJsonObject content{{QStringLiteral("scenes_name"), qs(sceneName)},
                              {QStringLiteral("login_token"), qs(loginToken)}};
    HttpReply *reply = postRequestEnvelope(
        m_loginEndpoint, makeRequestEnvelope(AppServerEndpoint::Login, QStringLiteral("joinRTS"), content),
        &m_httpOptions);

    // Reported like `onReady`: later, from the event loop.
    auto failed = [this, onFailed] {
        // An empty onFailed is filtered out here, so the steps below can call failed() without
        // checking.
        if (onFailed)
            post(onFailed);
    };
    // With the session as context object, the handler is dropped if the session is destroyed
    // before the reply finishes, so the captured `this` is valid whenever it runs.
    connect(reply, &HttpReply::finished, this,
            [this, onReady = std::move(onReady), failed](const HttpReply &answer) {
        if (!answer.isSuccess()) {
            logTransportFailure(answer);
            // Only a failed request raises the notice; an unreadable body or a bad code still came
            // from a server that was reached.
            showNetworkDownNotice();
            failed();
            return;
        }
        QJsonParseError parseError{};
        const QJsonDocument document = merisk::parseUntrustedDocument(answer.data(), &parseError);
        if (parseError.error != QJsonParseError::NoError) {
            qWarning().noquote() << "Json parsing error!";
            failed();
            return;
        }
        const QJsonObject body = document.object();
        // A missing or non-numeric "code" reads as 0 and so takes the failure path below.
        const int code = body.value(QStringLiteral("code")).toInt();
        AppDataStore &store = AppDataStore::instance();
        // The store is written only for an accepted join; a refused one leaves the earlier values
        // in place.
        if (code == 200) {
            const QJsonObject response = body.value(QStringLiteral("response")).toObject();
            RtsInfo info;
            info.app_id = response.value(QStringLiteral("app_id")).toString().toUtf8();
            info.rtm_token = response.value(QStringLiteral("rtm_token")).toString().toUtf8();
            info.server_url = response.value(QStringLiteral("server_url")).toString().toUtf8();
            info.server_signature = response.value(QStringLiteral("server_signature")).toString().toUtf8();
            store.setRtsInfo(info);
            store.setBid(response.value(QStringLiteral("bid")).toString().toUtf8());
        }
        if (code != 200) {
            failed();
            return;
        }

        const RtsInfo info = store.rtsInfo();
        RtcEngineWrap &wrap = RtcEngineWrap::instance();
        // Has to come before rtsLogin, which takes the engine from the wrapper.
        wrap.createEngine(info.app_id.toStdString());
        if (zentra::IRTCVideo *engine = wrap.engine())
            engine->setBusinessId(store.bid().constData());

        // Copies for the continuation, which runs after this handler and its locals are gone.
        const std::string signature = info.server_signature.toStdString();
        const std::string url = info.server_url.toStdString();
        rtsLogin(info.rtm_token.toStdString(), [this, signature, url, onReady, failed](int error_code) {
            if (error_code != 0) {
                qWarning().noquote() << "login error: error_code" << error_code;
                failed();
                return;
            }
            setServerParams(signature, url);
            serverParamsCallback = onReady;
            serverParamsFailedCallback = failed;
            // Two results are due: one for the call above and one for the call onLoginResult makes
            // right after this continuation returns.
            serverParamsResultsAwaited = 2;
        });
    });
}

// Stores the continuation before logging in, so that it is in place when onLoginResult arrives;
// one still waiting from an earlier call is replaced. Returning says nothing about the outcome,
// which comes through that slot.
void SessionBase::rtsLogin(const std::string &token, std::function<void(int)> continuation)
{
    loginCallback = std::move(continuation);
    if (!token.empty() && !userId.empty()) {
        if (zentra::IRTCVideo *engine = RtcEngineWrap::instance().engine())
            engine->login(token.c_str(), userId.c_str());
        return;
    }
    qWarning().noquote() << QStringLiteral("login fail because params is illegal: token:") + credentialMark(token)
                                + QStringLiteral(",uid:") + qs(userId);
}

// Runs the waiting continuation first, then sets the server parameters from the store. After
// initRts this is the second setting; with no continuation waiting it is the only one, so such a
// login still gets its parameters.
void SessionBase::onLoginResult(std::string uid, int error_code, int elapsed)
{
    Q_UNUSED(uid)
    Q_UNUSED(elapsed)
    if (loginCallback) {
        // Moved to a local and cleared before the call, so that it runs once and a login started
        // from inside it can store its own continuation. The explicit nullptr is needed because a
        // moved-from std::function is left in an unspecified state.
        std::function<void(int)> continuation = std::move(loginCallback);
        loginCallback = nullptr;
        continuation(error_code);
    }
    if (error_code != 0) {
        qWarning().noquote() << QStringLiteral("onLoginResult fail: error_code: ") + QString::number(error_code);
        return;
    }
    const RtsInfo info = AppDataStore::instance().rtsInfo();
    setServerParams(info.server_signature.toStdString(), info.server_url.toStdString());
}

void SessionBase::setServerParams(const std::string &signature, const std::string &url)
{
    // Both values are required; with either one empty the engine is not called.
    if (!signature.empty() && !url.empty()) {
        if (zentra::IRTCVideo *engine = RtcEngineWrap::instance().engine())
            engine->setServerParams(signature.c_str(), url.c_str());
        return;
    }
    // The signature is a credential like the tokens: its presence is logged, not its value.
    qWarning().noquote() << QStringLiteral("setServerParams params is illegal: signature:") + credentialMark(signature)
                                + QStringLiteral(", url: ") + qs(url);
}

// Success is 200 here, whereas a login reports it as 0. One good result out of two is enough: 500
// then 200 counts down from 2 to 1 and then makes the session ready, while 500 twice counts down
// to 0 and runs the failure callback.
void SessionBase::onServerParamsSetResult(int error)
{
    if (error != 200) {
        qWarning().noquote() << QStringLiteral(" onServerParamsSetResult fail: errorCode = ") + QString::number(error);
        // A login sets the parameters twice; the bring-up has failed only
        // when neither setting was taken.
        if (serverParamsFailedCallback && --serverParamsResultsAwaited <= 0) {
            std::function<void()> failed = std::move(serverParamsFailedCallback);
            serverParamsFailedCallback = nullptr;
            serverParamsCallback = nullptr;
            failed();
        }
        return;
    }
    init_server_completed_ = true;
    // After one success, a failure of the other setting is only logged.
    serverParamsFailedCallback = nullptr;
    if (serverParamsCallback) {
        // A second success finds this member empty, so onReady is posted once per bring-up.
        post(std::move(serverParamsCallback));
        serverParamsCallback = nullptr;
    }
}

// ---- Requests and answers -------------------------------------------------

void SessionBase::sendServerMessage(const std::string &eventName, const QJsonObject &content,
                                    AnswerCallback callback, bool showError)
{
    // On this and the other early returns below the callback is never called; nothing is queued
    // for later.
    if (!init_server_completed_) {
        qWarning().noquote() << "sendServerMessage failed, init_server_completed_: false";
        return;
    }
    const QJsonObject body =
        content.isEmpty() ? QJsonObject{{QStringLiteral("login_token"), qs(loginToken)}} : content;
    const std::string requestId = newRequestId().toStdString();

    QJsonObject envelope;
    envelope.insert(QStringLiteral("app_id"), QString::fromUtf8(AppDataStore::instance().rtsInfo().app_id));
    envelope.insert(QStringLiteral("room_id"), qs(roomId));
    envelope.insert(QStringLiteral("user_id"), qs(userId));
    envelope.insert(QStringLiteral("event_name"), qs(eventName));
    // The content travels as a string holding JSON text, not as a nested object, so it is encoded
    // once here and once more with the envelope.
    envelope.insert(QStringLiteral("content"),
                    QString::fromUtf8(QJsonDocument(body).toJson(QJsonDocument::Indented)));
    envelope.insert(QStringLiteral("request_id"), qs(requestId));
    envelope.insert(QStringLiteral("device_id"), deviceId());

    const QByteArray text = QJsonDocument(envelope).toJson(QJsonDocument::Indented);
    if (debugEnabled()) {
        qDebug().noquote() << QStringLiteral("sendServerMessage eventName:") + qs(eventName)
                                  + QStringLiteral(" message: ") + QString::fromUtf8(maskCredentials(text));
    }

    zentra::IRTCVideo *engine = RtcEngineWrap::instance().engine();
    if (!engine)
        return;
    const int64_t messageId = engine->sendServerMessage(text.constData());
    if (messageId < 1) {
        qWarning().noquote() << QStringLiteral("sendServerMessage failed, event_name: ") + qs(eventName);
        return;
    }
    // Recorded only after the engine took the message, so a refused send leaves no entry. The maps
    // have different keys: the request id is matched with the server's answer, the engine's
    // message id with the send result.
    pendingRequests[requestId] = PendingRequest{showError, std::move(callback)};
    sentMessages[messageId] = envelope;
}

// The envelope was kept just to name the event in the warning. It is dropped on success and
// failure alike, and erasing an unknown id does nothing.
void SessionBase::onServerMessageSendResult(int64_t msgid, int error, zentra::ServerACKMsg msg)
{
    Q_UNUSED(msg)
    if (error != 0) {
        const auto it = sentMessages.find(msgid);
        const QString eventName =
            it == sentMessages.end() ? QString() : it->second.value(QStringLiteral("event_name")).toString();
        qWarning().noquote() << QStringLiteral("Message send result exception, error_code: ") + QString::number(error)
                                    + QStringLiteral(", event_name: ") + eventName;
    }
    sentMessages.erase(msgid);
}

void SessionBase::onMessageReceived(std::string uid, std::string message)
{
    // Answers and notices come from the app server only; another participant
    // must not be able to answer our requests or fake a notice.
    if (uid != build::kAppServerUid)
        return;

    // Borrowed, not copied: the parse keeps nothing of it.
    const QByteArray text = QByteArray::fromRawData(message.data(), static_cast<int>(message.size()));
    const QJsonObject object = merisk::parseUntrustedDocument(text).object();
    // The received text itself, masked: re-serialising the object only for
    // the log would cost more than parsing it. printf-style: a QDebug stream
    // would cost more than the parse itself. Masking is a third of the work
    // here, so nothing is built unless debug output is on.
    if (debugEnabled())
        qDebug("SessionBase::onMessageReceived: %s", maskCredentials(text).constData());

    // Unreadable text has become an empty object by now, so its type matches neither branch and it
    // is ignored.
    const QString type = object.value(QStringLiteral("message_type")).toString();
    if (type == QLatin1String("return")) {
        const std::string requestId = utf8(object.value(QStringLiteral("request_id")));
        if (requestId.empty())
            return;
        const auto it = pendingRequests.find(requestId);
        if (it == pendingRequests.end()) {
            qWarning().noquote() << QStringLiteral("cannot find the callback with requestId: ") + qs(requestId);
            return;
        }
        // Taken out of the map before it is posted, so a duplicate answer with the same request id
        // finds nothing and the callback runs once.
        PendingRequest request = std::move(it->second);
        pendingRequests.erase(it);
        // Object and request are held by value, so this does not depend on the session's maps. The
        // callback comes first and the toast second; an answer without "code" counts as 0 and is
        // toasted too when showError is set.
        post([object, request = std::move(request)] {
            if (request.callback)
                request.callback(object);
            const int code = object.value(QStringLiteral("code")).toInt();
            if (request.showError && code != 200)
                showServerError(code, object.value(QStringLiteral("message")).toString());
        });
    } else if (type == QLatin1String("inform")) {
        const std::string event = utf8(object.value(QStringLiteral("event")));
        if (event.empty())
            return;
        const auto it = eventListeners.find(event);
        if (it == eventListeners.end()) {
            qWarning().noquote() << QStringLiteral("cannot find the event listener with event name: ") + qs(event);
            return;
        }
        const QJsonObject data = object.value(QStringLiteral("data")).toObject();
        // The listener is copied into the work, so replacing it before this runs does not affect a
        // notice already posted.
        post([listener = it->second, data] {
            if (listener)
                listener(data);
        });
    }
}

void SessionBase::addEventListener(const std::string &eventName, EventListener listener)
{
    eventListeners[eventName] = std::move(listener);
}

// Logs out while the engine still exists, then destroys it.
void SessionBase::logoutRts()
{
    RtcEngineWrap &wrap = RtcEngineWrap::instance();
    if (zentra::IRTCVideo *engine = wrap.engine())
        engine->logout();
    wrap.destroyEngine();
}

// ---- Account --------------------------------------------------------------

void SessionBase::changeUserName(const std::string &newName, std::function<void(int)> callback)
{
    const QJsonObject content{{QStringLiteral("user_name"), qs(newName)},
                              {QStringLiteral("login_token"), qs(loginToken)}};
    HttpReply *reply = postRequestEnvelope(
        m_loginEndpoint, makeRequestEnvelope(AppServerEndpoint::Login, QStringLiteral("changeUserName"), content),
        &m_httpOptions);

    connect(reply, &HttpReply::finished, this,
            [this, newName, callback = std::move(callback)](const HttpReply &answer) {
                if (!answer.isSuccess()) {
                    logTransportFailure(answer);
                    showNetworkDownNotice();
                    return;
                }
                // No parse check: an unreadable body reads as an object without "code".
                const int code =
                    merisk::parseUntrustedDocument(answer.data()).object().value(QStringLiteral("code")).toInt();
                if (code == 200) {
                    // Stored before the signal, so that a slot reading the name from the store
                    // sees the new one.
                    AppDataStore::instance().setUserName(QByteArray::fromStdString(newName));
                    emit sigUserNameChanged(qs(newName));
                }
                // Called for refusals as well; an unreadable answer arrives here as 0.
                if (callback)
                    callback(code);
            });
}

// ---- Connectivity probe ---------------------------------------------------

void SessionBase::probeConnectivity()
{
    // Probes do not wait for one another, so the answer that arrives last decides whether the
    // notice shows.
    HttpReply *reply = HttpReply::get(HttpOptions::defaults(), m_loginEndpoint);
    connect(reply, &HttpReply::finished, this, [](const HttpReply &answer) {
        // Any HTTP answer, even an error status, means the server is reachable.
        if (answer.statusCode() != 0)
            hideNetworkDownNotice();
        else
            showNetworkDownNotice();
    });
}

} // namespace hux
