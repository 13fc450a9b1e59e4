#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// What the bot says to the app server and reads back, without any I/O, so
// that it can be checked on its own.
namespace zentrabot {

// The engine room of the digits a user types.
QString engineRoomId(const QString &roomDigits);

// The "passwordFreeLogin" answer's identity.
struct SignIn
{
    QString userId;
    QString userName;
    QString loginToken;
};

// The "joinRTS" answer's messaging credentials.
struct RtsCredentials
{
    QString appId;
    QString rtmToken;
    // The app server's identity on the messaging channel.
    QString serverUrl;
    QString serverSignature;
    QString businessId;
};

// The app server's HTTP answer: its "code" (0 when the body is no JSON
// object) and, on 200, the fields read. False unless the code is 200 and
// every field needed is a non-empty string.
bool readSignIn(const QByteArray &body, SignIn *out, int *code);
bool readRtsCredentials(const QByteArray &body, RtsCredentials *out, int *code);

// Who the bot is on the messaging channel; goes into every envelope.
struct RtsIdentity
{
    QString appId;
    QString userId;
    // Empty until the app server has let the bot into a room.
    QString roomId;
    QString deviceId;
};

// One request to the app server as the engine carries it: the content
// travels as JSON text, an empty content as the login token alone.
QByteArray rtsEnvelope(const RtsIdentity &identity, const QString &eventName, QJsonObject content,
                       const QString &loginToken, const QString &requestId);

// The contents of the video-call events: every value a string.
QJsonObject userContent(const QString &loginToken, const QString &userId);
QJsonObject roomContent(const QString &loginToken, const QString &userId, const QString &roomId);

// What the bot tells the others about itself when it joins the engine room.
QByteArray joinExtraInfo(const QString &userId, const QString &userName);

// A text from the app server: an answer ("return") or a notice ("inform").
struct ServerMessage
{
    enum Kind { Other, Return, Inform };
    Kind kind = Other;
    QString requestId;
    int code = 0;
    QString message;
    QJsonObject response;
    QString event;
    QJsonObject data;
};

ServerMessage parseServerMessage(const QByteArray &text);

} // namespace zentrabot
