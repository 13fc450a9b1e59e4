#include "net/credential_mask.h"

#include "json/untrusted_json.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QJsonValue>
#include <QRegularExpression>
#include <QString>

namespace {

bool isKey(const QString &name, const QList<QLatin1String> &keys)
{
    for (const QLatin1String &key : keys)
        if (name == key)
            return true;
    return false;
}

bool containsKey(const QByteArray &text, const QList<QLatin1String> &keys)
{
    for (const QLatin1String &key : keys)
        if (text.contains(QByteArray(key.data(), key.size())))
            return true;
    return false;
}

bool containsKey(const QString &text, const QList<QLatin1String> &keys)
{
    for (const QLatin1String &key : keys)
        if (text.contains(key))
            return true;
    return false;
}

// A key may be spelled with JSON escapes ("login\u005ftoken") and still be
// that key once parsed; no search on the raw text sees it, only the
// structural pass, which compares the keys after unescaping.
bool hasEscapes(const QByteArray &text)
{
    return text.contains("\\u");
}

bool hasEscapes(const QString &text)
{
    return text.contains(QLatin1String("\\u"));
}

int skipSpace(const QByteArray &text, int at)
{
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' || text[at] == '\r'))
        ++at;
    return at;
}

// Masks `"key": "value"` pairs of plain JSON text in one pass, without
// parsing: this runs for every message the client logs. Returns false when a
// key also appears in any other form (escaped inside a string, not followed
// by a string value), which needs the structural pass.
bool maskPlainPairs(QByteArray &text, const QList<QLatin1String> &keys)
{
    for (const QLatin1String &key : keys) {
        const QByteArray quoted = '"' + QByteArray(key.data(), key.size()) + '"';
        const QByteArray bare(key.data(), key.size());
        int plain = 0;
        int from = 0;
        for (int at = text.indexOf(quoted, from); at >= 0; at = text.indexOf(quoted, from)) {
            int pos = skipSpace(text, at + quoted.size());
            if (pos >= text.size() || text[pos] != ':')
                return false;
            pos = skipSpace(text, pos + 1);
            if (pos >= text.size() || text[pos] != '"')
                return false;
            int end = pos + 1;
            while (end < text.size() && text[end] != '"')
                end += text[end] == '\\' ? 2 : 1;
            if (end >= text.size())
                return false;
            text.replace(pos + 1, end - pos - 1, kLoginTokenMask);
            from = pos + 1 + int(sizeof(kLoginTokenMask)) - 1;
            ++plain;
        }
        if (text.count(bare) != plain)
            return false;
    }
    return true;
}

QString maskText(const QString &text, const QList<QLatin1String> &keys);

QJsonValue maskValue(const QJsonValue &value, const QList<QLatin1String> &keys)
{
    if (value.isObject()) {
        QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            if (isKey(it.key(), keys))
                it.value() = QString::fromLatin1(kLoginTokenMask);
            else
                it.value() = maskValue(it.value(), keys);
        }
        return object;
    }
    if (value.isArray()) {
        QJsonArray array = value.toArray();
        for (auto it = array.begin(); it != array.end(); ++it)
            *it = maskValue(*it, keys);
        return array;
    }
    // Not only "content": any string may carry JSON text of its own, and a
    // credential nested that way must not slip through. Each level is shorter
    // than the one around it, so this ends.
    if (value.isString() && (containsKey(value.toString(), keys) || hasEscapes(value.toString())))
        return maskText(value.toString(), keys);
    return value;
}

QString maskByPattern(const QString &text, const QList<QLatin1String> &keys)
{
    QStringList names;
    for (const QLatin1String &key : keys)
        names.append(QRegularExpression::escape(key));
    // Up to the next separator of JSON or of a form body; the quotes and
    // backslashes of an escaped inner string go with the value.
    const QRegularExpression pattern(
        QStringLiteral(R"(((?:%1)\\*"?\s*[:=]\s*)[^,}&\r\n]*)").arg(names.join(QLatin1Char('|'))));
    QString masked = text;
    masked.replace(pattern, QStringLiteral("\\1") + QLatin1String(kLoginTokenMask));
    return masked;
}

QString maskText(const QString &text, const QList<QLatin1String> &keys)
{
    QJsonParseError parseError{};
    const QJsonDocument document = merisk::parseUntrustedDocument(text.toUtf8(), &parseError);
    if (parseError.error != QJsonParseError::NoError || document.isNull())
        return maskByPattern(text, keys);
    QJsonDocument masked;
    if (document.isObject())
        masked.setObject(maskValue(document.object(), keys).toObject());
    else
        masked.setArray(maskValue(document.array(), keys).toArray());
    return QString::fromUtf8(masked.toJson(QJsonDocument::Compact));
}

} // namespace

QList<QLatin1String> credentialKeys()
{
    return {QLatin1String("login_token"), QLatin1String("rtc_token"), QLatin1String("rtm_token"),
            QLatin1String("server_signature")};
}

QByteArray maskCredentials(const QByteArray &text, const QList<QLatin1String> &keys)
{
    const bool escaped = hasEscapes(text);
    if (!escaped && !containsKey(text, keys))
        return text;
    QByteArray masked = text;
    if (!escaped && maskPlainPairs(masked, keys))
        return masked;
    return maskText(QString::fromUtf8(text), keys).toUtf8();
}

QByteArray maskLoginTokens(const QByteArray &body)
{
    return maskCredentials(body, {QLatin1String("login_token")});
}
