#pragma once

#include "server/app_server/request_replay.h"
#include "server/app_server/text_rules.h"

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace merisk {

class AppStore;
struct StoredUser;
struct ServerConfig;

// Result codes of the answer envelope. The client knows 430 and 450 by number
// and shows everything else with the answer's message.
namespace AppCode {
constexpr int Ok = 200;
constexpr int BadRequest = 400;
constexpr int Blocked = 430;
constexpr int LoginExpired = 450;
constexpr int ServerError = 500;
constexpr int TokenFailed = 702;
} // namespace AppCode

// What an event answers, before it becomes the {"code", "message",
// "response"} object of either transport.
struct EventReply {
    int code = AppCode::Ok;
    QString message = QStringLiteral("ok");
    QJsonObject response;

    static EventReply failure(int code, const QString &message)
    {
        EventReply r;
        r.code = code;
        r.message = message;
        return r;
    }
};

struct AppServerSettings {
    QByteArray signingKey;
    QString appId;
    QString businessId;
    QString appServerUid;
    qint64 loginTokenLifetimeSecs = 30LL * 24 * 3600;
    qint64 rtsTokenLifetimeSecs = 24LL * 3600;
    QStringList blockedWords;

    static AppServerSettings fromConfig(const ServerConfig &config);
};

// The events of the two HTTP endpoints, free of any HTTP library: each takes a
// parsed request envelope and returns the answer envelope {"code", "message",
// "response"}. Safe to call from several threads at once (the store locks).
class AppHandlers {
public:
    using Clock = std::function<qint64()>; // unix seconds

    AppHandlers(AppStore &store, AppServerSettings settings, Clock clock = {});

    QJsonObject handleLogin(const QJsonObject &envelope);
    QJsonObject handleCommon(const QJsonObject &envelope);

    // Answer for a body that is not a JSON object at all.
    static QJsonObject malformedBodyAnswer();
    static QJsonObject answer(int code, const QString &message, const QJsonObject &response = {});
    static std::optional<QJsonObject> parseBody(const QByteArray &body);

    // SHA-256 of the login token, in hex: what the database keeps.
    static QByteArray hashLoginToken(const QString &token);

    // Deletes the login tokens expired by the handlers' clock; the server
    // runs it now and then (look-ups ignore expired tokens anyway). Returns
    // how many went, or -1 on a database error.
    int sweepExpiredTokens();

private:
    struct Request;
    using Reply = EventReply;
    struct Route;
    enum class Endpoint { Login, Common };

    static const Route *findRoute(const QString &event);
    static QString loggableEvent(const QJsonValue &event);

    QJsonObject handleOnce(Endpoint endpoint, const QJsonObject &envelope);
    QJsonObject handle(Endpoint endpoint, const QJsonObject &envelope);
    Reply dispatch(Endpoint endpoint, const Request &request);
    Reply passwordFreeLogin(const Request &request);
    Reply changeUserName(const Request &request);
    Reply joinRts(const Request &request);
    Reply getBasicInfos(const Request &request);
    Reply submitFeedback(const Request &request);

    std::optional<StoredUser> authenticate(const Request &request, Reply *failure);
    bool checkName(const QJsonObject &content, QString *name, Reply *failure) const;

    AppStore &m_store;
    const AppServerSettings m_settings;
    const Blocklist m_blocklist;
    const Clock m_clock;
    RequestReplay m_replay;
};

// Copy of a JSON object with every credential replaced by a mask, including
// those inside a "content" string; used for every logged request or answer.
QJsonObject maskCredentials(const QJsonObject &object);

} // namespace merisk
