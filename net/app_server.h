#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QLocale>
#include <QString>
#include <QUrl>

class HttpReply;
struct HttpOptions;

// The app server's two HTTP endpoints on the host chosen at build time.
enum class AppServerEndpoint {
    Login,  // "passwordFreeLogin", "changeUserName", "joinRTS" and the connectivity probe
    Common, // "coGetBasicInfos", "coSubmitFeedback"
};

QUrl appServerUrl(AppServerEndpoint endpoint);

// 32 lowercase hex digits, made on first use and kept for this run only, so
// every run of the client presents itself as a new device.
QString deviceId();
// A fresh id in the same form for every request that carries one.
QString newRequestId();
// "chinese" when the locale's language is Chinese, otherwise "english".
QString requestLanguage(const QLocale &locale = QLocale::system());

// The POST body for `eventName`: `content` travels as JSON text inside the
// envelope. Only the common endpoint's events carry a "request_id".
QByteArray makeRequestEnvelope(AppServerEndpoint endpoint, const QString &eventName,
                               const QJsonObject &content);

// Posts an envelope as "application/json"; null options are the defaults.
HttpReply *postRequestEnvelope(const QUrl &url, const QByteArray &envelope,
                               const HttpOptions *options = nullptr);

// The sign-in request; `userName` is sent exactly as the user typed it.
QByteArray passwordFreeLoginEnvelope(const QString &userName);
HttpReply *requestPasswordFreeLogin(const QString &userName,
                                    const QUrl &url = appServerUrl(AppServerEndpoint::Login));
