/*
 * Checks how sign-in values are kept in an INI file: the round trip, the sealing of the token
 * under a key file, the handling of broken content and the choice of the file's folder. init()
 * gives each run a fresh temporary folder, so neither the INI file nor the key exists until a test
 * writes something. Tests store values through a SettingsStore or as raw bytes, then read them
 * back and, where the form on disk matters, inspect the file itself. Functions ending in _data()
 * supply rows to the function of the same name.
 */
#include "app/settings_store.h"
#include "app/build_settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

#include <unistd.h>

namespace {
// Global because a Qt message handler is a plain function with no object to write to; init()
// empties it.
QStringList g_messages;
void captureMessages(QtMsgType, const QMessageLogContext &, const QString &message)
{
    g_messages.append(message);
}

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The token as it sits in the file, before any unsealing.
QByteArray storedToken(const QString &ini)
{
    return QSettings(ini, QSettings::IniFormat).value("info/login_token").toString().toUtf8();
}

// A failed QVERIFY here returns from this helper alone, so the calling test runs on although it is
// already marked as failed.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}
} // namespace

class tst_Settings : public QObject
{
    Q_OBJECT

private slots:
    void init()
    {
        // Assigning the new folder destroys the previous one, which deletes the files of the run
        // before.
        m_dir = std::make_unique<QTemporaryDir>();
        QVERIFY(m_dir->isValid());
        m_ini = m_dir->filePath("MeriskDemo.ini");
        // The folder "private" is not created here, so storing a token has to work without it.
        m_key = m_dir->filePath("private/token.key");
        g_messages.clear();
    }

    void missingFileReadsEmpty()
    {
        const SettingsStore store(m_ini, TokenProtector(m_key));
        for (const char *key : {"info/login_token", "info/user_id", "info/user_name"})
            QCOMPARE(store.getValue(key), QByteArray());
    }

    void roundTripKeepsTheTokenOutOfTheFile()
    {
        const SettingsStore store(m_ini, TokenProtector(m_key));
        const QByteArray token = "tok-3f9a1c0e77d2";
        const QByteArray name = QString::fromUtf8("小明 Ming").toUtf8();
        store.setValue("info/login_token", token);
        store.setValue("info/user_id", "10086");
        store.setValue("info/user_name", name);

        const SettingsStore reopened(m_ini, TokenProtector(m_key));
        QCOMPARE(reopened.getValue("info/login_token"), token);
        QCOMPARE(reopened.getValue("info/user_id"), QByteArray("10086"));
        QCOMPARE(reopened.getValue("info/user_name"), name);

        const QByteArray raw = fileBytes(m_ini);
        QVERIFY(raw.contains("[info]"));
        QVERIFY(raw.contains("user_id=10086"));
        QVERIFY2(!raw.contains(token), raw.constData());
        // A token that was merely encoded would also pass the check above, so the protector must
        // recognise the stored value too.
        QVERIFY(TokenProtector::isProtected(storedToken(m_ini)));

        const QFileInfo keyInfo(m_key);
        // The mask drops the owner's bits: mode 0600 leaves nothing and passes, while 0640 leaves
        // ReadGroup and fails.
        QCOMPARE(keyInfo.permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ReadOther | QFile::WriteOther),
                 QFile::Permissions());
    }

    void logOutLeavesThreeEmptyKeys()
    {
        const SettingsStore store(m_ini, TokenProtector(m_key));
        store.setValue("info/login_token", "tok");
        store.setValue("info/user_id", "7");
        store.setValue("info/user_name", "ann");
        for (const char *key : {"info/login_token", "info/user_id", "info/user_name"})
            store.setValue(key, QByteArray());

        const QByteArray raw = fileBytes(m_ini);
        QVERIFY(raw.contains("[info]"));
        // The newline right after the equals sign proves the value empty: "user_id=7" would not
        // match. For the token it also means that an empty value is stored as empty, not sealed.
        for (const char *line : {"login_token=\n", "user_id=\n", "user_name=\n"})
            QVERIFY2(raw.contains(line), raw.constData());
        QCOMPARE(store.getValue("info/login_token"), QByteArray());
    }

    void renameTouchesOnlyTheName()
    {
        const SettingsStore store(m_ini, TokenProtector(m_key));
        store.setValue("info/login_token", "tok");
        store.setValue("info/user_id", "7");
        const QByteArray before = fileBytes(m_ini);
        store.setValue("info/user_name", "bob");
        QCOMPARE(store.getValue("info/login_token"), QByteArray("tok"));
        QCOMPARE(store.getValue("info/user_id"), QByteArray("7"));
        // Cuts the sealed token's line out of the file, from its key up to the newline. Finding
        // the same bytes after the rename shows that the token was not sealed anew, which reading
        // it back could not tell.
        const QByteArray tokenLine = before.mid(before.indexOf("login_token="));
        QVERIFY(fileBytes(m_ini).contains(tokenLine.left(tokenLine.indexOf('\n'))));
    }

    // A file written before tokens were protected: the plain value still
    // signs the user in, and is sealed at the next write.
    void plainTokenIsReadThenProtected()
    {
        writeFile(m_ini, "[info]\nlogin_token=legacy-token\nuser_id=3\nuser_name=old\n");
        const SettingsStore store(m_ini, TokenProtector(m_key));
        QCOMPARE(store.getValue("info/login_token"), QByteArray("legacy-token"));
        // Reading alone is not expected to seal anything; writing the same value back is what
        // replaces the plain text.
        store.setValue("info/login_token", store.getValue("info/login_token"));
        QVERIFY(!fileBytes(m_ini).contains("legacy-token"));
        QCOMPARE(store.getValue("info/login_token"), QByteArray("legacy-token"));
    }

    void unreadableTokenReadsEmptyWithoutLeakingIt_data()
    {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("otherKey");
        QTest::newRow("truncated") << QByteArray("zsb1:AAAA") << false;
        QTest::newRow("not base64") << QByteArray("zsb1:%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%%") << false;
        // The stored column stays empty because the test seals this row's token itself, with a
        // second key file.
        QTest::newRow("sealed by another account") << QByteArray() << true;
    }

    void unreadableTokenReadsEmptyWithoutLeakingIt()
    {
        QFETCH(QByteArray, stored);
        QFETCH(bool, otherKey);
        if (otherKey) {
            const SettingsStore foreign(m_ini, TokenProtector(m_dir->filePath("other/token.key")));
            foreign.setValue("info/login_token", "secret-of-someone-else");
        } else {
            writeFile(m_ini, "[info]\nlogin_token=" + stored + "\n");
        }
        const SettingsStore store(m_ini, TokenProtector(m_key));
        qInstallMessageHandler(captureMessages);
        // The result is checked after the handler is removed, since a failing QCOMPARE returns at
        // once and would leave captureMessages installed.
        const QByteArray value = store.getValue("info/login_token");
        qInstallMessageHandler(nullptr);
        QCOMPARE(value, QByteArray());
        QVERIFY(!g_messages.isEmpty());
        const QByteArray sealed = storedToken(m_ini);
        for (const QString &message : qAsConst(g_messages)) {
            QVERIFY(!message.contains("secret-of-someone-else"));
            // Skips the five characters of "zsb1:" and takes up to eight of what follows, so
            // "zsb1:AAAA" gives "AAAA". A message that quotes even the start of the sealed value
            // fails.
            QVERIFY(!message.contains(QString::fromLatin1(sealed.mid(5, 8))));
        }
    }

    void foreignOrBrokenFileReadsEmpty_data()
    {
        QTest::addColumn<QByteArray>("content");
        // The length is given because the first byte is zero, where a plain C string would end. It
        // counts ten bytes up to the newline and eleven for "login_token".
        QTest::newRow("binary garbage") << QByteArray("\x00\xff\xfe[[[=\x01\x02\nlogin_token", 21);
        QTest::newRow("other program's ini") << QByteArray("[General]\nwidth=3\n[view]\nmode=dark\n");
        // QSettings splits unquoted commas into a list, here three entries for the token and two
        // for the name; neither may come back as a value.
        QTest::newRow("token as a list") << QByteArray("[info]\nlogin_token=a, b, c\nuser_name=x, y\n");
    }

    void foreignOrBrokenFileReadsEmpty()
    {
        QFETCH(QByteArray, content);
        writeFile(m_ini, content);
        const SettingsStore store(m_ini, TokenProtector(m_key));
        QCOMPARE(store.getValue("info/login_token"), QByteArray());
        QCOMPARE(store.getValue("info/user_name"), QByteArray());
    }

    void fileBesideTheExecutableWhenWritable()
    {
        QCOMPARE(SettingsStore::defaultFilePath(), QCoreApplication::applicationDirPath() + "/MeriskDemo.ini");
    }

    void fileOfAnInstalledClientInTheConfigFolder_data()
    {
        QTest::addColumn<QString>("layout");
        QTest::addColumn<bool>("writable");
        QTest::addColumn<bool>("inConfigFolder");
        QTest::newRow("build tree") << "bin" << true << false;
        // The engine folder outweighs write access: root can write to an installed folder, yet the
        // file still belongs in the config folder.
        QTest::newRow("installed, writable folder (root)") << "installed" << true << true;
        QTest::newRow("installed") << "installed" << false << true;
        QTest::newRow("copied into a folder of root's") << "bin" << false << true;
    }

    void fileOfAnInstalledClientInTheConfigFolder()
    {
        QFETCH(QString, layout);
        QFETCH(bool, writable);
        QFETCH(bool, inConfigFolder);
        // Permission bits do not stop root, so the two rows with a read-only folder would test
        // nothing.
        if (!writable && ::geteuid() == 0)
            QSKIP("root can write into any folder");
        const QString prefix = m_dir->filePath("prefix");
        const QString appDir = prefix + "/bin";
        QVERIFY(QDir().mkpath(appDir));
        // The engine library's folder as the install rules lay it out.
        if (layout == "installed")
            QVERIFY(QDir().mkpath(appDir + "/" + hux::build::kInstalledEngineDir));
        // Done after the engine folder is made, which needs write access. Read and execute stay,
        // so the folder can still be looked into.
        if (!writable)
            QVERIFY(QFile::setPermissions(appDir, QFile::ReadOwner | QFile::ExeOwner));
        const QString configDir = m_dir->filePath("config");
        const QString path = SettingsStore::filePathFor(appDir, configDir);
        // Restored before the comparison, because a failure there returns early and the temporary
        // folder could not be fully removed.
        QFile::setPermissions(appDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        QCOMPARE(path, (inConfigFolder ? configDir : appDir) + "/MeriskDemo.ini");
    }

private:
    std::unique_ptr<QTemporaryDir> m_dir;
    QString m_ini;
    QString m_key;
};

QTEST_GUILESS_MAIN(tst_Settings)
#include "tst_settings.moc"
