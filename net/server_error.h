#pragma once

#include <QString>
#include <QtGlobal>

// A server error code the client has its own message for. `key` is a
// catalogue key of the "QObject" context, looked up only when shown, since
// the table exists before any catalogue is installed.
struct ServerErrorEntry
{
    qint64 code;
    const char *key;
    quint8 withIcon;
};

// Ends with a row whose code is 0.
extern const ServerErrorEntry kServerErrorTable[];

// The row for `code`, or nullptr.
const ServerErrorEntry *findServerError(qint64 code);

// The row's message in the current language.
QString serverErrorText(const ServerErrorEntry &entry);

// Toasts the client's message for `code` on the active window, or the
// server's own `message` when the code has none.
void showServerError(qint64 code, const QString &message);
