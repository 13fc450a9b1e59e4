#pragma once

#include <QDateTime>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Qt message handler that appends each message as one line to the run's log file.
void logMessageHandler(QtMsgType type, const QMessageLogContext &context, const QString &message);

// The run's log file, computed by the first call and kept for the process.
QString logFilePath();

namespace hux {

// "<folder>/merisk_log/yyyy-MM-dd_hh-mm-ss_log.txt" under the first data
// location, or "merisk_log/..." relative to the working directory when there
// is none. Creates the folder.
QString makeLogFilePath(const QStringList &dataLocations, const QDateTime &now);

// One log line, CR LF included.
QString formatLogLine(QtMsgType type, const QDateTime &time, const QString &message);

} // namespace hux
