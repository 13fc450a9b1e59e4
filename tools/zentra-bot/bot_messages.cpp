/*
 * Turns JSON from the service into typed structs and builds the JSON that goes back. Answer bodies
 * pass through a check of their code and then of each required text, and the caller's struct is
 * filled only when all of them are present. The login token from a sign-in goes into the content
 * of later envelopes, and the request id in an envelope is the field a "return" message carries
 * back.
 */
#include "bot_messages.h"

#include "json/untrusted_json.h"

#include <QJsonDocument>
#include <QJsonValue>

namespace zentrabot {

namespace {

constexpr int kOk = 200;

// Sets ok only for error-free text whose top level is an object. Otherwise the returned object is
// empty, so lookups in it still work and give defaults.
QJsonObject parseObject(const QByteArray &text, bool *ok)
{
    QJsonParseError error{};
    const QJsonDocument document = merisk::parseUntrustedDocument(text, &error);
    *ok = error.error == QJsonParseError::NoError && document.isObject();
    return document.object();
}

// Reads the code and, on 200, the answer's "response".
bool readAnswer(const QByteArray &body, QJsonObject *response, int *code)
{
    bool ok = false;
    const QJsonObject answer = parseObject(body, &ok);
    // 0 stands for an unreadable body, and also for a code that is missing or not a number: "200"
    // in quotes gives 0 and fails.
    const int answered = ok ? answer.value(QStringLiteral("code")).toInt() : 0;
    if (code)
        *code = answered;
    *response = answer.value(QStringLiteral("response")).toObject();
    return answered == kOk;
}

// Succeeds only for a non-empty string. A missing key, an empty text or a number such as 42 fails,
// and `out` is overwritten even then, which is why callers read into a local struct.
bool readText(const QJsonObject &object, const char *key, QString *out)
{
    const QJsonValue value = object.value(QLatin1String(key));
    *out = value.toString();
    return value.isString() && !out->isEmpty();
}

} // namespace

QString engineRoomId(const QString &roomDigits)
{
    return QStringLiteral("call_") + roomDigits;
}

// On failure `out` keeps its old content while `code` is still reported. False together with 200
// therefore means that the answer lacked a required field.
bool readSignIn(const QByteArray &body, SignIn *out, int *code)
{
    QJsonObject response;
    if (!readAnswer(body, &response, code))
        return false;
    SignIn read;
    const bool complete = readText(response, "user_id", &read.userId) && readText(response, "login_token", &read.loginToken);
    // Read outside `complete`, so a missing name leaves it empty without failing the sign-in.
    read.userName = response.value(QStringLiteral("user_name")).toString();
    if (complete)
        *out = read;
    return complete;
}

bool readRtsCredentials(const QByteArray &body, RtsCredentials *out, int *code)
{
    QJsonObject response;
    if (!readAnswer(body, &response, code))
        return false;
    RtsCredentials read;
    // The && chain stops at the first missing field, leaving the later ones unread. That does no
    // harm, as `read` is then discarded.
    const bool complete = readText(response, "app_id", &read.appId) && readText(response, "rtm_token", &read.rtmToken)
                          && readText(response, "server_url", &read.serverUrl)
                          && readText(response, "server_signature", &read.serverSignature);
    // A business id is optional to the engine.
    read.businessId = response.value(QStringLiteral("bid")).toString();
    if (complete)
        *out = read;
    return complete;
}

QByteArray rtsEnvelope(const RtsIdentity &identity, const QString &eventName, QJsonObject content,
                       const QString &loginToken, const QString &requestId)
{
    // The token is added only to empty content. Content with any key must bring its own, as
    // userContent() and roomContent() do.
    if (content.isEmpty())
        content.insert(QStringLiteral("login_token"), loginToken);
    // content travels as a string holding JSON text, not as a nested object, so its quotes are
    // escaped and the receiver has to parse twice.
    const QJsonObject envelope{
        {QStringLiteral("app_id"), identity.appId},
        {QStringLiteral("room_id"), identity.roomId},
        {QStringLiteral("user_id"), identity.userId},
        {QStringLiteral("event_name"), eventName},
        {QStringLiteral("content"), QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Indented))},
        {QStringLiteral("request_id"), requestId},
        {QStringLiteral("device_id"), identity.deviceId},
    };
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

QJsonObject userContent(const QString &loginToken, const QString &userId)
{
    return QJsonObject{{QStringLiteral("login_token"), loginToken}, {QStringLiteral("user_id"), userId}};
}

QJsonObject roomContent(const QString &loginToken, const QString &userId, const QString &roomId)
{
    QJsonObject content = userContent(loginToken, userId);
    content.insert(QStringLiteral("room_id"), roomId);
    return content;
}

QByteArray joinExtraInfo(const QString &userId, const QString &userName)
{
    return QJsonDocument(QJsonObject{{QStringLiteral("user_id"), userId}, {QStringLiteral("user_name"), userName}})
        .toJson(QJsonDocument::Indented);
}

// Unreadable text and unknown message types both give a default-built message, so callers check
// `kind` before using other fields.
ServerMessage parseServerMessage(const QByteArray &text)
{
    ServerMessage message;
    bool ok = false;
    const QJsonObject object = parseObject(text, &ok);
    if (!ok)
        return message;
    const QString type = object.value(QStringLiteral("message_type")).toString();
    if (type == QLatin1String("return")) {
        message.kind = ServerMessage::Return;
        message.requestId = object.value(QStringLiteral("request_id")).toString();
        // A missing code reads as 0, which differs from kOk.
        message.code = object.value(QStringLiteral("code")).toInt();
        message.message = object.value(QStringLiteral("message")).toString();
        message.response = object.value(QStringLiteral("response")).toObject();
    } else if (type == QLatin1String("inform")) {
        message.kind = ServerMessage::Inform;
        message.event = object.value(QStringLiteral("event")).toString();
        message.data = object.value(QStringLiteral("data")).toObject();
    }
    return message;
}

} // namespace zentrabot
