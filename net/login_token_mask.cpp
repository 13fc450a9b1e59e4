#include "net/login_token_mask.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>

namespace {

QString maskText(const QString &text);

QJsonValue maskValue(const QJsonValue &value)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (it.key() == QLatin1String("login_token"))
                it.value() = QString::fromLatin1(kLoginTokenMask);
            else
                it.value() = maskValue(it.value());
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskValue(*it);
        return array;
    }
    // Not only "content": any string may carry JSON text of its own, and a
    // token nested that way must not slip through. Each level is shorter than
    // the one around it, so this ends.
    if (value.isString() && value.toString().contains(QLatin1String("login_token")))
        return maskText(value.toString());
    return value;
}

QString maskByPattern(const QString &text)
{
    // Up to the next separator of JSON or of a form body; the quotes and
    // backslashes of an escaped inner string go with the value.
    static const QRegularExpression pattern(
        QStringLiteral(R"((login_token\\*"?\s*[:=]\s*)[^,}&\r\n]*)"));
    QString masked = text;
    masked.replace(pattern, QStringLiteral("\\1") + QLatin1String(kLoginTokenMask));
    return masked;
}

QString maskText(const QString &text)
{
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        return maskByPattern(text);
    QJsonDocument masked;
    if (document.isObject())
        masked.setObject(maskValue(document.object()).toObject());
    else
        masked.setArray(maskValue(document.array()).toArray());
    return QString::fromUtf8(masked.toJson(QJsonDocument::Compact));
}

} // namespace

QByteArray maskLoginTokens(const QByteArray &body)
{
    if (!body.contains("login_token"))
        return body;
    return maskText(QString::fromUtf8(body)).toUtf8();
}
