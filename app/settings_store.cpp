/*
 * Reads and writes settings in an INI file, sealing the login token on its way in and opening it
 * on its way out. Values under other keys pass through unchanged. The shared instance gets its
 * path from defaultFilePath, which hands the real folders to filePathFor.
 */
#include "settings_store.h"

#include "app/build_settings.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

namespace {
const char kTokenKey[] = "info/login_token";
const char kFileName[] = "/MeriskDemo.ini";
} // namespace

SettingsStore &SettingsStore::instance()
{
    // applicationDirPath needs an existing QCoreApplication, so the first call must come after
    // that is created.
    static SettingsStore store(defaultFilePath(), TokenProtector());
    return store;
}

SettingsStore::SettingsStore(QString filePath, TokenProtector protector)
    : m_filePath(std::move(filePath)), m_protector(std::move(protector))
{
}

QString SettingsStore::defaultFilePath()
{
    return filePathFor(QCoreApplication::applicationDirPath(),
                       QStandardPaths::writableLocation(QStandardPaths::ConfigLocation));
}

QString SettingsStore::filePathFor(const QString &appDir, const QString &configDir)
{
    const QString inConfig = configDir + QLatin1String(kFileName);
    // An installed client shares its folder with every program and user of
    // the machine (root can write there too): each user keeps a sign-in of
    // their own.
    if (QFileInfo::exists(appDir + QLatin1Char('/') + QLatin1String(hux::build::kInstalledEngineDir)))
        return inConfig;
    const QString besideExe = appDir + QLatin1String(kFileName);
    const QFileInfo file(besideExe);
    // An existing file is judged by its own permission, as it can be read-only in a writable
    // folder; a missing one needs a folder it can be created in.
    const bool writable = file.exists() ? file.isWritable() : QFileInfo(appDir).isWritable();
    // Otherwise the sign-in would be forgotten at every start.
    return writable ? besideExe : inConfig;
}

QByteArray SettingsStore::getValue(const QByteArray &key) const
{
    const QSettings settings(m_filePath, QSettings::IniFormat);
    const QByteArray value = settings.value(QString::fromUtf8(key)).toString().toUtf8();
    if (key == kTokenKey)
        return m_protector.unprotect(value);
    return value;
}

void SettingsStore::setValue(const QByteArray &key, const QByteArray &value) const
{
    QSettings settings(m_filePath, QSettings::IniFormat);
    // When no key is available protect returns an empty value, which then replaces the stored
    // token. A sealed token is plain ASCII, so the UTF-8 conversion below cannot alter it.
    const QByteArray stored = key == kTokenKey ? m_protector.protect(value) : value;
    settings.setValue(QString::fromUtf8(key), QString::fromUtf8(stored));
}
