#include "settings_store.h"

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
    static SettingsStore store(defaultFilePath(), TokenProtector());
    return store;
}

SettingsStore::SettingsStore(QString filePath, TokenProtector protector)
    : m_filePath(std::move(filePath)), m_protector(std::move(protector))
{
}

QString SettingsStore::defaultFilePath()
{
    const QString besideExe = QCoreApplication::applicationDirPath() + QLatin1String(kFileName);
    const QFileInfo file(besideExe);
    const bool writable = file.exists() ? file.isWritable()
                                        : QFileInfo(QCoreApplication::applicationDirPath()).isWritable();
    if (writable)
        return besideExe;
    // An installed build's folder belongs to root; keeping the file there
    // would forget the sign-in at every start.
    return QStandardPaths::writableLocation(QStandardPaths::ConfigLocation) + QLatin1String(kFileName);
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
    const QByteArray stored = key == kTokenKey ? m_protector.protect(value) : value;
    settings.setValue(QString::fromUtf8(key), QString::fromUtf8(stored));
}
