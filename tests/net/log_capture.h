/*
 * Swaps in a Qt message handler that stores messages in one static list, because the handler is a
 * plain function with no object to reach; the destructor puts the previous handler back. While it
 * is installed, messages are not passed on.
 */
#pragma once

#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects every log message of the process while it is alive.
class LogCapture
{
public:
    LogCapture()
    {
        messages().clear();
        m_previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(m_previous); }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    QStringList lines() const { return messages(); }
    // Matches a whole message; anyContains() looks for a part of one.
    bool has(const QString &line) const { return messages().contains(line); }
    bool anyContains(const QString &text) const
    {
        for (const QString &message : messages()) {
            if (message.contains(text))
                return true;
        }
        return false;
    }

private:
    static QStringList &messages()
    {
        static QStringList list;
        return list;
    }
    static void handle(QtMsgType, const QMessageLogContext &, const QString &message)
    {
        messages().append(message);
    }

    QtMessageHandler m_previous = nullptr;
};
