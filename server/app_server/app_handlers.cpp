/*
 * Turns a parsed request envelope into an answer envelope, without touching any HTTP type. An
 * envelope passes the replay store, then handle checks its outer fields, parses the JSON text in
 * "content" into a Request and dispatches it through one route table to the member for its event.
 * That member returns a Reply, which handle logs and wraps. Every event but the sign-in first
 * resolves the login token to a stored user, so a client has to sign in before anything else
 * works. The store, the settings and one clock are shared by all events, and failures travel as
 * reply codes.
 */
#include "server/app_server/app_handlers.h"

#include "server/app_server/app_store.h"
#include "server/common/server_config.h"
#include "server/common/signed_token.h"
#include "json/untrusted_json.h"

#include <QDateTime>
#include <QDebug>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QLoggingCategory>

#include <sodium.h>

#include <utility>

// A category of its own lets a logging rule switch on the request dump in handle, which is written
// at debug level, without the debug output of the rest.
Q_LOGGING_CATEGORY(lcAppServer, "merisk.app_server")

namespace merisk {

// An envelope whose outer fields have passed the type checks in handle. deviceId and language are
// empty when the client left them out; their length is checked in submitFeedback, where they are
// stored.
struct AppHandlers::Request {
    QString event;
    QJsonObject content;
    QString deviceId;
    QString language;
};

namespace {

// The limits are compared with QString::size(), which counts UTF-16 units: a character outside the
// basic plane, such as many emoji, counts as two, so 100 of them fill a description.
constexpr int kMaxFeedbackDescription = 200;
constexpr int kMaxFeedbackField = 1000;
// The envelope's device id and language and the content's platform are
// stored with each report; the client sends a UUID, "english"/"chinese" and "pc".
constexpr int kMaxFeedbackTag = 64;
// Draws of an id and a token before a sign-in gives up, the first one included; only a duplicate
// leads to another draw.
constexpr int kLoginAttempts = 5;
const QLatin1String kMask("******");
const QString kVideoCallScene = QStringLiteral("videocall");

// These paths go into the replay key, the log line and the wrong-endpoint message. The HTTP server
// registers the same two as literals of its own, so a change here has to be made there too.
QString endpointPath(bool login)
{
    return login ? QStringLiteral("/merisk_demo/login") : QStringLiteral("/merisk_demo/common");
}

// The comparison is exact and case-sensitive. A new credential field has to be listed here before
// maskCredentials hides it in the log.
bool isCredentialKey(const QString &key)
{
    return key == QLatin1String("login_token") || key == QLatin1String("rtm_token")
        || key == QLatin1String("rtc_token") || key == QLatin1String("server_signature")
        || key == QLatin1String("token");
}

// Declared ahead because arrays and values recurse into each other.
QJsonValue maskValue(const QJsonValue &value);

QJsonArray maskArray(const QJsonArray &array)
{
    QJsonArray out;
    for (const QJsonValue &v : array)
        out.append(maskValue(v));
    return out;
}

// Masking goes by key, so a plain value comes back unchanged and only containers are walked:
// {"list":[{"token":"x"}]} becomes {"list":[{"token":"******"}]}.
QJsonValue maskValue(const QJsonValue &value)
{
    if (value.isObject())
        return maskCredentials(value.toObject());
    if (value.isArray())
        return maskArray(value.toArray());
    return value;
}

// Base64 without padding turns 32 bytes into 43 characters, and the URL variant uses only letters,
// digits, "-" and "_", so the text needs no escaping in JSON or in a URL.
QString randomText(int bytes)
{
    QByteArray raw(bytes, Qt::Uninitialized);
    randombytes_buf(raw.data(), static_cast<size_t>(raw.size()));
    const QString text
        = QString::fromLatin1(raw.toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
    // The raw bytes are equivalent to the text, so they are wiped before the buffer is freed. A
    // plain memset could be dropped by the optimiser, as nothing reads the buffer afterwards.
    sodium_memzero(raw.data(), static_cast<size_t>(raw.size()));
    return text;
}

// A remainder from 0 to 8999999999 is added to one billion, which gives 1000000000 to 9999999999.
// Nothing here makes the id unique; the sign-in relies on the store reporting a duplicate.
QString randomUserId()
{
    quint64 r = 0;
    randombytes_buf(&r, sizeof r);
    // Ten digits: short enough to read in a log, never confused with the
    // app server's own identity on the messaging channel.
    return QString::number(1000000000ULL + r % 9000000000ULL);
}

// Reads an optional string; false when the key is there with another type.
bool optionalString(const QJsonObject &o, const char *key, QString *out)
{
    const QJsonValue v = o.value(QLatin1String(key));
    // A JSON null is not undefined, so {"platform": null} is refused just as a number is. On
    // refusal *out keeps its former value.
    if (v.isUndefined()) {
        out->clear();
        return true;
    }
    if (!v.isString())
        return false;
    *out = v.toString();
    return true;
}

QJsonObject option(const QString &name)
{
    return QJsonObject{{QStringLiteral("name"), name}};
}

// A topic without sub-topics still carries the list, as an empty array, so a reader finds the key
// in each topic.
QJsonObject topic(const QString &name, const QStringList &subTopics)
{
    QJsonArray subs;
    for (const QString &s : subTopics)
        subs.append(option(s));
    return QJsonObject{{QStringLiteral("name"), name}, {QStringLiteral("feedback_type_list"), subs}};
}

QJsonObject basicInfos(bool chinese)
{
    // Only "videocall" exists in the client; the other scenes are offered so
    // that the client's own filtering is exercised against a real answer.
    struct Scene {
        // The names are UTF-16 literals because fromUtf16 reads them up to the terminating zero;
        // the mark is the same in both languages.
        const char16_t *en;
        const char16_t *zh;
        const char *mark;
    };
    static const Scene scenes[] = {
        {u"Group Video Call", u"视频通话", "videocall"},
        {u"Interactive Live Streaming", u"互动直播", "live"},
        {u"Karaoke", u"在线K歌", "ktv"},
        {u"Voice Chat Room", u"语音聊天室", "chatroom"},
    };
    QJsonArray sceneList;
    for (const Scene &s : scenes) {
        sceneList.append(QJsonObject{
            {QStringLiteral("name"), QString::fromUtf16(chinese ? s.zh : s.en)},
            {QStringLiteral("mark"), QLatin1String(s.mark)},
        });
    }

    QJsonArray topics;
    // Both branches give the same five topics in the same order. submitFeedback takes
    // question_type as free text and does not compare it with these labels.
    if (chinese) {
        topics.append(topic(QStringLiteral(u"视频"),
            {QStringLiteral(u"视频卡顿"), QStringLiteral(u"画面模糊"), QStringLiteral(u"黑屏")}));
        topics.append(topic(QStringLiteral(u"音频"),
            {QStringLiteral(u"声音卡顿"), QStringLiteral(u"回声"), QStringLiteral(u"没有声音")}));
        topics.append(topic(QStringLiteral(u"屏幕共享"), {}));
        topics.append(topic(QStringLiteral(u"登录"), {}));
        topics.append(topic(QStringLiteral(u"其他"), {}));
    } else {
        topics.append(topic(QStringLiteral("Video"),
            {QStringLiteral("Video freezes"), QStringLiteral("Blurry image"), QStringLiteral("Black screen")}));
        topics.append(topic(QStringLiteral("Audio"),
            {QStringLiteral("Audio stutters"), QStringLiteral("Echo"), QStringLiteral("No sound")}));
        topics.append(topic(QStringLiteral("Screen sharing"), {}));
        topics.append(topic(QStringLiteral("Sign-in"), {}));
        topics.append(topic(QStringLiteral("Other"), {}));
    }
    return QJsonObject{
        {QStringLiteral("scene_info_list"), sceneList}, {QStringLiteral("feedback_type_list"), topics}};
}

} // namespace

// Works on a copy, since handle still needs the real token after logging. A credential key is
// masked whatever type its value has, and the text in "content" is parsed, masked and written back
// as text: "{\"login_token\":\"abc\"}" becomes "{\"login_token\":\"******\"}".
QJsonObject maskCredentials(const QJsonObject &object)
{
    QJsonObject out;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (isCredentialKey(it.key())) {
            out.insert(it.key(), kMask);
        } else if (it.key() == QLatin1String("content") && it.value().isString()) {
            // The content travels as JSON text inside the envelope, and it is
            // where the login token sits.
            const auto inner = parseUntrustedObject(it.value().toString().toUtf8());
            // Text that does not parse has no keys to go by and could hold a token anywhere, so
            // just its length is shown.
            out.insert(it.key(),
                inner
                    ? QString::fromUtf8(QJsonDocument(maskCredentials(*inner)).toJson(QJsonDocument::Compact))
                    : QStringLiteral("(unreadable, %1 characters)").arg(it.value().toString().size()));
        } else {
            out.insert(it.key(), maskValue(it.value()));
        }
    }
    return out;
}

// The values are copied, so a later change to the configuration does not reach handlers that were
// built from it.
AppServerSettings AppServerSettings::fromConfig(const ServerConfig &config)
{
    AppServerSettings s;
    s.signingKey = config.signingKey;
    s.appId = config.appId;
    s.businessId = config.businessId;
    s.appServerUid = config.appServerUid;
    s.loginTokenLifetimeSecs = config.loginTokenLifetimeSecs;
    s.rtsTokenLifetimeSecs = config.rtsTokenLifetimeSecs;
    s.blockedWords = config.blockedWords;
    return s;
}

// The initialisers rely on the declaration order in the class: m_settings comes before the
// blocklist built from its words, and m_clock before m_replay, which is given the same clock.
// Without a clock argument the system time in seconds is used.
AppHandlers::AppHandlers(AppStore &store, AppServerSettings settings, Clock clock)
    : m_store(store)
    , m_settings(std::move(settings))
    , m_blocklist(m_settings.blockedWords)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentSecsSinceEpoch(); }))
    , m_replay(RequestReplay::Limits(), m_clock)
{
    // sodium_init returns 1 when the library is already set up, so a second AppHandlers is no
    // error; only a negative result is.
    if (sodium_init() < 0)
        qCritical("libsodium could not be initialised");
}

// The three keys are present in each answer; "response" is an empty object when an event has
// nothing to return.
QJsonObject AppHandlers::answer(int code, const QString &message, const QJsonObject &response)
{
    return QJsonObject{{QStringLiteral("code"), code}, {QStringLiteral("message"), message},
        {QStringLiteral("response"), response}};
}

QJsonObject AppHandlers::malformedBodyAnswer()
{
    return answer(AppCode::BadRequest, QStringLiteral("the request body is not a JSON object"));
}

// Serves both layers of a request: the HTTP body and the JSON text in its "content".
std::optional<QJsonObject> AppHandlers::parseBody(const QByteArray &body)
{
    return parseUntrustedObject(body);
}

// The 32 digest bytes become 64 hex characters. There is no salt, because userForToken has to find
// the row by the digest alone; the token is drawn from 32 random bytes, so it is not guessable
// like a password.
QByteArray AppHandlers::hashLoginToken(const QString &token)
{
    const QByteArray utf8 = token.toUtf8();
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char *>(utf8.constData()),
        static_cast<unsigned long long>(utf8.size()));
    return QByteArray(reinterpret_cast<const char *>(digest), sizeof digest).toHex();
}

int AppHandlers::sweepExpiredTokens()
{
    return m_store.removeExpiredTokens(m_clock());
}

QJsonObject AppHandlers::handleLogin(const QJsonObject &envelope)
{
    return handleOnce(Endpoint::Login, envelope);
}

QJsonObject AppHandlers::handleCommon(const QJsonObject &envelope)
{
    return handleOnce(Endpoint::Common, envelope);
}

QJsonObject AppHandlers::handleOnce(Endpoint endpoint, const QJsonObject &envelope)
{
    const QByteArray key = RequestReplay::keyOf(endpointPath(endpoint == Endpoint::Login), envelope);
    // An empty key means that the request cannot be matched with an earlier one, so it is simply
    // carried out.
    if (key.isEmpty())
        return handle(endpoint, envelope);
    // The sign-in has no request id, so a new sign-in under the same name
    // from the same device looks like a retry: it gets the same account back
    // only while that account still is what the answer says.
    RequestReplay::Check stillHolds;
    if (envelope.value(QStringLiteral("event_name")).toString() == QLatin1String("passwordFreeLogin")) {
        // Looks up the token of the stored answer again. The answer stops holding once the token
        // has expired or the user has another name: after a sign-in as "Ann" and a rename to
        // "Bea", the stored "Ann" no longer matches.
        stillHolds = [this](const QJsonObject &stored) {
            const QJsonObject r = stored.value(QStringLiteral("response")).toObject();
            const auto user
                = m_store.userForToken(hashLoginToken(r.value(QStringLiteral("login_token")).toString()), m_clock());
            return user && user->userId == r.value(QStringLiteral("user_id")).toString()
                && user->userName == r.value(QStringLiteral("user_name")).toString();
        };
    }
    // The work is passed as a callback that refers to this call's arguments, so it must not be
    // kept beyond run. stillHolds stays empty for events other than the sign-in.
    return m_replay.run(
        key, [&] { return handle(endpoint, envelope); },
        answer(AppCode::ServerError, QStringLiteral("the same request is still being handled")), stillHolds);
}

// The checks run from the outside in: event_name, content, the optional strings, then the JSON
// inside content. The first failure sets the reply and skips the rest, and each branch ends at the
// one log line and the one answer below.
QJsonObject AppHandlers::handle(Endpoint endpoint, const QJsonObject &envelope)
{
    const QString path = endpointPath(endpoint == Endpoint::Login);
    const QJsonValue event = envelope.value(QStringLiteral("event_name"));
    const QString shownEvent = loggableEvent(event);
    // Masking and formatting the whole request costs about as much as
    // handling it: only when the line is wanted.
    if (lcAppServer().isDebugEnabled()) {
        QJsonObject shown = maskCredentials(envelope);
        // maskCredentials leaves an unlisted key's text as it is, so the event name is replaced
        // separately. The test keeps a missing name missing in the log, where insert would add the
        // key.
        if (shown.contains(QStringLiteral("event_name")))
            shown.insert(QStringLiteral("event_name"), shownEvent);
        qCDebug(lcAppServer).noquote() << "request" << path << QJsonDocument(shown).toJson(QJsonDocument::Compact);
    }

    Request request;
    Reply reply;
    const QJsonValue content = envelope.value(QStringLiteral("content"));
    // Read for its type check alone; Request has no field for it, so the event members do not see
    // it.
    QString requestId;
    if (!event.isString() || event.toString().isEmpty()) {
        reply = Reply::failure(AppCode::BadRequest, QStringLiteral("event_name must be a non-empty string"));
    } else if (!content.isString()) {
        reply = Reply::failure(AppCode::BadRequest, QStringLiteral("content must be a JSON object as text"));
    } else if (!optionalString(envelope, "device_id", &request.deviceId)
        || !optionalString(envelope, "language", &request.language)
        || !optionalString(envelope, "request_id", &requestId)) {
        reply = Reply::failure(
            AppCode::BadRequest, QStringLiteral("device_id, language and request_id must be strings"));
    } else {
        request.event = event.toString();
        const auto parsed = parseBody(content.toString().toUtf8());
        if (!parsed)
            reply = Reply::failure(AppCode::BadRequest, QStringLiteral("content is not a JSON object"));
        else {
            request.content = *parsed;
            reply = dispatch(endpoint, request);
        }
    }

    // The message is substituted last, so a percent sign in it is not taken for another
    // placeholder.
    if (reply.code == AppCode::Ok)
        qCInfo(lcAppServer).noquote() << QStringLiteral("%1 %2: %3").arg(path, shownEvent).arg(reply.code);
    else
        qCWarning(lcAppServer).noquote()
            << QStringLiteral("%1 %2: %3 %4").arg(path, shownEvent).arg(reply.code).arg(reply.message);
    return answer(reply.code, reply.message, reply.response);
}

// Ties an event name to the one endpoint it may arrive on and to the member that answers it. A new
// event needs a row in findRoute, which makes it known to dispatch and to the log at once.
struct AppHandlers::Route {
    const char *event;
    Endpoint endpoint;
    Reply (AppHandlers::*handler)(const Request &);
};

// Returns null for an unknown name. The table is static, so the pointer stays valid after the
// call.
const AppHandlers::Route *AppHandlers::findRoute(const QString &event)
{
    static const Route routes[] = {
        {"passwordFreeLogin", Endpoint::Login, &AppHandlers::passwordFreeLogin},
        {"changeUserName", Endpoint::Login, &AppHandlers::changeUserName},
        {"joinRTS", Endpoint::Login, &AppHandlers::joinRts},
        {"coGetBasicInfos", Endpoint::Common, &AppHandlers::getBasicInfos},
        {"coSubmitFeedback", Endpoint::Common, &AppHandlers::submitFeedback},
    };
    for (const Route &route : routes) {
        if (event == QLatin1String(route.event))
            return &route;
    }
    return nullptr;
}

QString AppHandlers::loggableEvent(const QJsonValue &event)
{
    // Only our own event names are echoed into the log: whatever else arrives
    // in that field could be anything, a pasted token included.
    if (!event.isString())
        return QStringLiteral("(no event)");
    // A known event that arrives on the wrong endpoint is still logged by name; the endpoint is
    // compared in dispatch.
    if (findRoute(event.toString()))
        return event.toString();
    // A 43-character login token sent as the event name shows up as "(unknown event of 43
    // characters)".
    return QStringLiteral("(unknown event of %1 characters)").arg(event.toString().size());
}

AppHandlers::Reply AppHandlers::dispatch(Endpoint endpoint, const Request &request)
{
    const Route *route = findRoute(request.event);
    if (!route)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("unknown event_name"));
    // For example, joinRTS sent to the common endpoint is answered with 400 and "joinRTS belongs
    // to /merisk_demo/login".
    if (route->endpoint != endpoint) {
        return Reply::failure(AppCode::BadRequest,
            QStringLiteral("%1 belongs to %2")
                .arg(request.event, endpointPath(route->endpoint == Endpoint::Login)));
    }
    // The parentheses are needed because a call binds tighter than ->*; route->handler is read
    // first, then applied to this.
    return (this->*route->handler)(request);
}

// Either returns the user and leaves *failure alone, or fills *failure for the caller to return as
// it is. A wrong type is a 400, while a missing, empty, unknown or expired token is a 450, which
// the client knows by number.
std::optional<StoredUser> AppHandlers::authenticate(const Request &request, Reply *failure)
{
    const QJsonValue token = request.content.value(QStringLiteral("login_token"));
    if (!token.isUndefined() && !token.isString()) {
        *failure = Reply::failure(AppCode::BadRequest, QStringLiteral("login_token must be a string"));
        return std::nullopt;
    }
    QString claimedUser;
    if (!optionalString(request.content, "user_id", &claimedUser)) {
        *failure = Reply::failure(AppCode::BadRequest, QStringLiteral("user_id must be a string"));
        return std::nullopt;
    }
    std::optional<StoredUser> user;
    // A missing token also reads as an empty string here, so neither case costs a look-up.
    if (!token.toString().isEmpty())
        user = m_store.userForToken(hashLoginToken(token.toString()), m_clock());
    if (!user) {
        *failure = Reply::failure(AppCode::LoginExpired, QStringLiteral("login token unknown or expired"));
        return std::nullopt;
    }
    // The identity comes from the token; user_id is an optional cross-check. The token of user
    // 1000000001 sent with user_id 1000000002 is answered with 450.
    if (!claimedUser.isEmpty() && claimedUser != user->userId) {
        *failure = Reply::failure(AppCode::LoginExpired, QStringLiteral("login token belongs to another user"));
        return std::nullopt;
    }
    return user;
}

// On success *failure is untouched, so callers can go on using the same Reply as their "ok"
// answer. *name is set before the rules are applied and must not be used after false.
bool AppHandlers::checkName(const QJsonObject &content, QString *name, Reply *failure) const
{
    const QJsonValue value = content.value(QStringLiteral("user_name"));
    if (!value.isString()) {
        *failure = Reply::failure(AppCode::BadRequest, QStringLiteral("user_name must be a string"));
        return false;
    }
    *name = value.toString();
    // The format is checked before the blocklist, so a name that breaks both rules gets 400 and
    // not 430.
    if (!isValidNickname(*name)) {
        *failure = Reply::failure(AppCode::BadRequest,
            QStringLiteral("user_name must be 1 to 18 letters, digits or Chinese characters"));
        return false;
    }
    if (m_blocklist.matches(*name)) {
        *failure = Reply::failure(AppCode::Blocked, QStringLiteral("user_name is not allowed"));
        return false;
    }
    return true;
}

AppHandlers::Reply AppHandlers::passwordFreeLogin(const Request &request)
{
    Reply reply;
    QString name;
    if (!checkName(request.content, &name, &reply))
        return reply;

    // Every sign-in is a new user: two people who pick the same nickname get
    // different ids and can sit in the same room.
    const qint64 now = m_clock();
    // The time is read once before the loop, so each attempt stores an expiry exactly one lifetime
    // after the sign-in; the default of 30 days adds 2592000 seconds.
    for (int attempt = 0; attempt < kLoginAttempts; ++attempt) {
        const QString userId = randomUserId();
        const QString token = randomText(32);
        // The store gets the hash in place of the token, so the token cannot be read back from
        // there; the client has to keep the one in the answer.
        const AppStore::Insert result
            = m_store.addLogin(userId, name, hashLoginToken(token), now, now + m_settings.loginTokenLifetimeSecs);
        // The result does not tell whether the id or the token hash clashed, so both are drawn
        // anew.
        if (result == AppStore::Insert::Duplicate)
            continue;
        // Other random values would not cure a database error, so the loop ends at once with the
        // same 500 as five duplicates in a row.
        if (result == AppStore::Insert::Failed)
            break;
        reply.response = QJsonObject{{QStringLiteral("user_id"), userId}, {QStringLiteral("user_name"), name},
            {QStringLiteral("login_token"), token}};
        return reply;
    }
    return Reply::failure(AppCode::ServerError, QStringLiteral("could not store the login"));
}

// The login is checked before the name, so an expired login is reported even when the name is bad
// too. The row to rename is picked by the token's user, not by an id from the content.
AppHandlers::Reply AppHandlers::changeUserName(const Request &request)
{
    Reply reply;
    const auto user = authenticate(request, &reply);
    if (!user)
        return reply;
    QString name;
    if (!checkName(request.content, &name, &reply))
        return reply;
    if (!m_store.renameUser(user->userId, name))
        return Reply::failure(AppCode::ServerError, QStringLiteral("could not store the name"));
    return reply;
}

AppHandlers::Reply AppHandlers::joinRts(const Request &request)
{
    Reply reply;
    const auto user = authenticate(request, &reply);
    if (!user)
        return reply;
    const QJsonValue scene = request.content.value(QStringLiteral("scenes_name"));
    if (!scene.isString())
        return Reply::failure(AppCode::BadRequest, QStringLiteral("scenes_name must be a string"));
    if (scene.toString() != kVideoCallScene)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("unknown scene"));

    // One expiry for both credentials, so neither outlasts the other; the default lifetime adds
    // 86400 seconds.
    const qint64 expiresAt = m_clock() + m_settings.rtsTokenLifetimeSecs;
    TokenClaims rtm;
    rtm.kind = TokenKind::Rtm;
    rtm.appId = m_settings.appId;
    rtm.userId = user->userId;
    rtm.expiresAt = expiresAt;
    // Copied once the shared claims are set, so app id, user and expiry agree in both. A claim
    // added to rtm below this line would be missing from srv.
    TokenClaims srv = rtm;
    srv.kind = TokenKind::Srv;
    srv.server = m_settings.appServerUid;

    const QByteArray rtmToken = signToken(m_settings.signingKey, rtm);
    const QByteArray signature = signToken(m_settings.signingKey, srv);
    // signToken reports failure with an empty result. If one of the two fails, neither is handed
    // out.
    if (rtmToken.isEmpty() || signature.isEmpty())
        return Reply::failure(AppCode::TokenFailed, QStringLiteral("could not sign the credentials"));

    // server_url carries the app server's uid, the same value that the signature was made for.
    reply.response = QJsonObject{
        {QStringLiteral("app_id"), m_settings.appId},
        {QStringLiteral("rtm_token"), QString::fromLatin1(rtmToken)},
        {QStringLiteral("server_url"), m_settings.appServerUid},
        {QStringLiteral("server_signature"), QString::fromLatin1(signature)},
        {QStringLiteral("bid"), m_settings.businessId},
    };
    return reply;
}

AppHandlers::Reply AppHandlers::getBasicInfos(const Request &request)
{
    Reply reply;
    if (!authenticate(request, &reply))
        return reply;
    QString platform;
    // The platform is checked for its type and has no effect on the answer; the language comes
    // from the envelope, not from the content.
    if (!optionalString(request.content, "platform", &platform))
        return Reply::failure(AppCode::BadRequest, QStringLiteral("platform must be a string"));
    reply.response = basicInfos(request.language == QLatin1String("chinese"));
    return reply;
}

// Fields are checked one after another and the first bad one decides the answer. The record
// reaches the store after the last check, so a refused report leaves nothing behind.
AppHandlers::Reply AppHandlers::submitFeedback(const Request &request)
{
    Reply reply;
    const auto user = authenticate(request, &reply);
    if (!user)
        return reply;

    const QJsonObject &c = request.content;
    FeedbackRecord record;
    record.userId = user->userId;
    record.deviceId = request.deviceId;
    record.language = request.language;
    record.createdAt = m_clock();

    const QJsonValue scene = c.value(QStringLiteral("scene_name"));
    const QJsonValue type = c.value(QStringLiteral("question_type"));
    const QJsonValue desc = c.value(QStringLiteral("question_desc"));
    const QJsonValue contact = c.value(QStringLiteral("contact"));
    if (!scene.isString() || scene.toString().isEmpty() || scene.toString().size() > kMaxFeedbackField)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("scene_name must be a non-empty string"));
    if (!type.isString() || type.toString().isEmpty() || type.toString().size() > kMaxFeedbackField)
        return Reply::failure(AppCode::BadRequest, QStringLiteral("question_type must be a non-empty string"));
    // The description may be left out, which stores an empty text, but a null is refused.
    if (!(desc.isString() || desc.isUndefined()) || desc.toString().size() > kMaxFeedbackDescription)
        return Reply::failure(AppCode::BadRequest,
            QStringLiteral("question_desc must be a string of at most %1 characters")
                .arg(kMaxFeedbackDescription));
    // JSON numbers arrive as doubles, so the comparison is made before toInt: 1.5 is refused here,
    // while 2.0 passes and is stored as 2.
    if (!contact.isDouble() || (contact.toDouble() != 1.0 && contact.toDouble() != 2.0))
        return Reply::failure(AppCode::BadRequest, QStringLiteral("contact must be 1 or 2"));
    if (!optionalString(c, "platform", &record.platform))
        return Reply::failure(AppCode::BadRequest, QStringLiteral("platform must be a string"));
    if (record.platform.size() > kMaxFeedbackTag || record.deviceId.size() > kMaxFeedbackTag
        || record.language.size() > kMaxFeedbackTag)
        return Reply::failure(AppCode::BadRequest,
            QStringLiteral("device_id, language and platform must be at most %1 characters").arg(kMaxFeedbackTag));

    record.sceneName = scene.toString();
    record.questionType = type.toString();
    record.questionDesc = desc.toString();
    record.contact = contact.toInt();
    // Comes after the length check, so the blocklist has at most 200 characters to search.
    if (m_blocklist.matches(record.questionDesc))
        return Reply::failure(AppCode::Blocked, QStringLiteral("the description is not allowed"));
    if (!m_store.addFeedback(record))
        return Reply::failure(AppCode::ServerError, QStringLiteral("could not store the feedback"));
    return reply;
}

} // namespace merisk
