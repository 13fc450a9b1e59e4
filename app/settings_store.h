#pragma once

#include "token_protector.h"

#include <QByteArray>
#include <QString>

// The saved sign-in: "info/login_token", "info/user_id" and "info/user_name"
// in an INI file. Each call opens and closes the file, so every call sees
// what the previous one (or an outside edit) wrote.
class SettingsStore
{
public:
    static SettingsStore &instance();

    // For tests and tools: a store on an explicit file and key.
    SettingsStore(QString filePath, TokenProtector protector);

    // "/MeriskDemo.ini" beside the executable of a build; the same name in
    // the user's configuration folder for an installed client, and when the
    // executable's folder cannot be written.
    static QString defaultFilePath();
    // The rule above for an executable in `appDir`.
    static QString filePathFor(const QString &appDir, const QString &configDir);

    QByteArray getValue(const QByteArray &key) const;
    void setValue(const QByteArray &key, const QByteArray &value) const;

    QString filePath() const { return m_filePath; }

private:
    QString m_filePath;
    TokenProtector m_protector;
};
