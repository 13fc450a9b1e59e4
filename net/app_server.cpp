/*
 * Builds the client's requests to the app server and posts them. An event name and its content
 * become a JSON envelope stamped with the run's device id and the system's language, which then
 * goes out as the body of an HTTP POST. The sign-in helpers are thin layers over these same two
 * steps.
 */
#include "net/app_server.h"

#include "app/build_settings.h"
#include "net/http_reply.h"

#include <QJsonDocument>
#include <QUuid>

namespace {

QString hexUuid()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

} // namespace

QUrl appServerUrl(AppServerEndpoint endpoint)
{
    QString base = QString::fromUtf8(hux::build::kAppServerUrl);
    // All trailing slashes go, since both paths begin with one: a base ending in "//" and one with
    // no slash give the same URL.
    while (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    const QLatin1String path = endpoint == AppServerEndpoint::Login
                                   ? QLatin1String("/merisk_demo/login")
                                   : QLatin1String("/merisk_demo/common");
    return QUrl(base + path);
}

QString deviceId()
{
    static const QString id = hexUuid();
    return id;
}

QString newRequestId()
{
    return hexUuid();
}

QString requestLanguage(const QLocale &locale)
{
    // Only the language counts, not script or country: zh_CN and zh_TW both give "chinese", and
    // fr_FR gives "english".
    return QLocale::languageToString(locale.language()) == QLatin1String("Chinese")
               ? QStringLiteral("chinese")
               : QStringLiteral("english");
}

QByteArray makeRequestEnvelope(AppServerEndpoint endpoint, const QString &eventName,
                               const QJsonObject &content)
{
    QJsonObject envelope;
    envelope.insert(QStringLiteral("event_name"), eventName);
    // The content is serialized on its own and inserted as a string, so its quotes are escaped in
    // the outer JSON and a receiver has to parse twice.
    envelope.insert(QStringLiteral("content"),
                    QString::fromUtf8(QJsonDocument(content).toJson(QJsonDocument::Indented)));
    envelope.insert(QStringLiteral("device_id"), deviceId());
    if (endpoint == AppServerEndpoint::Common)
        envelope.insert(QStringLiteral("request_id"), newRequestId());
    envelope.insert(QStringLiteral("language"), requestLanguage());
    return QJsonDocument(envelope).toJson(QJsonDocument::Indented);
}

HttpReply *postRequestEnvelope(const QUrl &url, const QByteArray &envelope, const HttpOptions *options)
{
    return HttpReply::post(options ? options : HttpOptions::defaults(), url, envelope,
                           QByteArrayLiteral("application/json"));
}

QByteArray passwordFreeLoginEnvelope(const QString &userName)
{
    return makeRequestEnvelope(AppServerEndpoint::Login, QStringLiteral("passwordFreeLogin"),
                               QJsonObject{{QStringLiteral("user_name"), userName}});
}

HttpReply *requestPasswordFreeLogin(const QString &userName, const QUrl &url)
{
    // No options are passed on, so HttpOptions::defaults() applies.
    return postRequestEnvelope(url, passwordFreeLoginEnvelope(userName));
}
