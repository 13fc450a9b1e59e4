/*
 * Turns Qt messages into lines of a text file. The handler takes a mutex, formats the line, asks
 * for the path and appends. logFilePath takes the same mutex, so whichever of the two comes first
 * works out the path, and the other gets the cached one.
 */
#include "log_handler.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTextStream>

#include <mutex>

namespace {
std::mutex &handlerMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Guarded by handlerMutex; an empty string means the path is not worked out yet.
QString &cachedPath()
{
    static QString path;
    return path;
}

QString levelWord(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg: return QStringLiteral("Debug:");
    case QtWarningMsg: return QStringLiteral("Warning:");
    case QtCriticalMsg: return QStringLiteral("Critical:");
    case QtFatalMsg: return QStringLiteral("Fatal:");
    case QtInfoMsg: return QStringLiteral("Info:");
    }
    return QString();
}

// Must be called with the handler mutex held.
QString logFilePathLocked()
{
    // No lock is taken here, because std::mutex is not recursive and the callers already hold it.
    QString &path = cachedPath();
    if (path.isEmpty())
        path = hux::makeLogFilePath(QStandardPaths::standardLocations(QStandardPaths::AppDataLocation),
                                    QDateTime::currentDateTime());
    return path;
}
} // namespace

namespace hux {

QString makeLogFilePath(const QStringList &dataLocations, const QDateTime &now)
{
    const QString folder = dataLocations.isEmpty() ? QStringLiteral("merisk_log/")
                                                   : dataLocations.first() + QStringLiteral("/merisk_log/");
    if (!QDir(folder).exists())
        QDir().mkpath(folder);
    // Without an AM/PM marker hh counts 24 hours, so a start at 14:05:09 ends the name in
    // "_14-05-09_log.txt".
    return folder + now.toString(QStringLiteral("yyyy-MM-dd_hh-mm-ss")) + QStringLiteral("_log.txt");
}

QString formatLogLine(QtMsgType type, const QDateTime &time, const QString &message)
{
    // The three-argument arg() fills the markers in one pass, so a message that itself contains
    // "%1" is kept as it is.
    return QStringLiteral("%1 %2 %3")
               .arg(time.toString(QStringLiteral("yyyy-MM-dd hh:mm:ss:zzz")), levelWord(type), message)
           + QStringLiteral("\r\n");
}

} // namespace hux

QString logFilePath()
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    return logFilePathLocked();
}

void logMessageHandler(QtMsgType type, const QMessageLogContext &, const QString &message)
{
    std::lock_guard<std::mutex> lock(handlerMutex());
    const QString line = hux::formatLogLine(type, QDateTime::currentDateTime(), message);
    // Open and close per line: the file on disk is complete up to the last
    // message even when the program crashes right after it.
    QFile file(logFilePathLocked());
    // Without QIODevice::Text the CR LF of the line reaches the file untranslated. If the file
    // cannot be opened, the message is dropped.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
        return;
    QTextStream stream(&file);
    stream << line;
    stream.flush();
}
