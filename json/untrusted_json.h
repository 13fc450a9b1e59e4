#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <optional>

// JSON text from outside (HTTP bodies, WebSocket frames, message contents,
// and on the client the app server's answers and other users' extra info) is
// checked before Qt's parser sees it: QJsonDocument::fromJson in Qt 5.15 leaks
// the value that a repeated key replaces, so repeated keys let anyone grow the
// process without limit, and deep nesting costs stack and time for nothing.
namespace merisk {

// Deeper than anything our protocols send; the envelope and the engine frames
// stay within four levels.
constexpr int kMaxJsonDepth = 32;

enum class JsonRefusal {
    None,
    Malformed,    // not JSON at all (also invalid UTF-8 or a lone surrogate escape)
    DuplicateKey, // one object names the same key twice (compared after unescaping)
    TooDeep,
};

JsonRefusal checkUntrustedJson(const QByteArray &text, int maxDepth = kMaxJsonDepth);

// The text as a JSON object, parsed by Qt once the check passed; empty when
// the check refuses it or the text is not an object.
std::optional<QJsonObject> parseUntrustedObject(const QByteArray &text, JsonRefusal *why = nullptr);

// In place of QJsonDocument::fromJson: a text the check refuses comes back as
// a null document with `error` set (IllegalValue, or DeepNesting when too deep).
QJsonDocument parseUntrustedDocument(const QByteArray &text, QJsonParseError *error = nullptr);

} // namespace merisk
