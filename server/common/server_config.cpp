#include "server/common/server_config.h"

#include "server/common/private_files.h"
#include "server/common/signed_token.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>

namespace merisk {
namespace {

bool parsePort(const QString &text, quint16 *port)
{
    bool ok = false;
    const uint value = text.toUInt(&ok);
    if (!ok || value > 65535)
        return false;
    *port = static_cast<quint16>(value);
    return true;
}

ConfigResult fail(const QString &why)
{
    ConfigResult r;
    r.outcome = ConfigResult::Outcome::Fail;
    r.text = why;
    return r;
}

} // namespace

bool readSigningKey(const QString &path, QByteArray *key, QString *error)
{
    if (!checkOwnerOnly(path, error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray content = file.readAll().trimmed();
    if (content.size() < kMinSigningKeyBytes) {
        *error = QStringLiteral("the key file %1 holds %2 bytes; a signing key needs at least %3")
                     .arg(path)
                     .arg(content.size())
                     .arg(kMinSigningKeyBytes);
        return false;
    }
    if (estimatedEntropyBits(content) < kMinSigningKeyEntropyBits) {
        *error = QStringLiteral("the key in %1 is too easy to guess (a repeated pattern); "
                                "write a random one, for example: od -An -N32 -tx1 /dev/urandom | tr -d ' \\n' > %1")
                     .arg(path);
        return false;
    }
    *key = content;
    return true;
}

bool readBlocklist(const QString &path, QStringList *words, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read the blocklist %1: %2").arg(path, file.errorString());
        return false;
    }
    words->clear();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (const QString &line : lines) {
        const QString word = line.trimmed();
        if (!word.isEmpty() && !word.startsWith(QLatin1Char('#')))
            words->append(word);
    }
    return true;
}

ConfigResult loadServerConfig(const QStringList &arguments, const QString &defaultDbPath)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Demo backend of MeriskDemo: the app server (HTTP) and the engine service."));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption httpPort(QStringLiteral("http-port"),
        QStringLiteral("Port of the app server's HTTP side (0: any free port)."), QStringLiteral("PORT"),
        QStringLiteral("18080"));
    const QCommandLineOption servicePort(QStringLiteral("service-port"),
        QStringLiteral("Port of the engine service (0: any free port)."), QStringLiteral("PORT"),
        QStringLiteral("18081"));
    const QCommandLineOption db(
        QStringLiteral("db"), QStringLiteral("SQLite database file."), QStringLiteral("PATH"));
    const QCommandLineOption keyFile(QStringLiteral("key-file"),
        QStringLiteral("File holding the shared signing key (required)."), QStringLiteral("PATH"));
    const QCommandLineOption blocklist(QStringLiteral("blocklist"),
        QStringLiteral("Words refused in names and feedback, one per line."), QStringLiteral("PATH"));
    const QCommandLineOption appServerUid(QStringLiteral("app-server-uid"),
        QStringLiteral("The app server's identity on the messaging channel."), QStringLiteral("UID"),
        QStringLiteral("merisk_app_server"));
    const QCommandLineOption roomTimeLimit(QStringLiteral("room-time-limit"),
        QStringLiteral("Seconds after which a room is closed."), QStringLiteral("SECONDS"),
        QStringLiteral("1200"));
    const QCommandLineOption bind(QStringLiteral("bind"), QStringLiteral("Address both components listen on."),
        QStringLiteral("ADDRESS"), QStringLiteral("127.0.0.1"));
    const QCommandLineOption debug(QStringLiteral("debug"),
        QStringLiteral("Also log a debug line for every request and message (credentials masked)."));
    const QCommandLineOption grace(QStringLiteral("grace-ms"),
        QStringLiteral("Milliseconds a member whose connection dropped keeps its seat."), QStringLiteral("MS"),
        QStringLiteral("10000"));
    parser.addOptions({httpPort, servicePort, db, keyFile, blocklist, appServerUid, roomTimeLimit, bind, debug});
    parser.addOption(grace);

    if (!parser.parse(arguments))
        return fail(parser.errorText());
    if (parser.isSet(help)) {
        ConfigResult r;
        r.outcome = ConfigResult::Outcome::ShowHelp;
        r.text = parser.helpText();
        return r;
    }
    if (!parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("unexpected argument: %1").arg(parser.positionalArguments().constFirst()));

    ConfigResult r;
    ServerConfig &c = r.config;
    if (!parsePort(parser.value(httpPort), &c.httpPort))
        return fail(QStringLiteral("--http-port needs a port number from 0 to 65535"));
    if (!parsePort(parser.value(servicePort), &c.servicePort))
        return fail(QStringLiteral("--service-port needs a port number from 0 to 65535"));
    bool ok = false;
    c.roomTimeLimitSecs = parser.value(roomTimeLimit).toInt(&ok);
    if (!ok || c.roomTimeLimitSecs <= 0)
        return fail(QStringLiteral("--room-time-limit needs a positive number of seconds"));
    c.graceMs = parser.value(grace).toInt(&ok);
    if (!ok || c.graceMs < 0 || c.graceMs > 600000)
        return fail(QStringLiteral("--grace-ms needs a number of milliseconds from 0 to 600000"));
    c.debugLog = parser.isSet(debug);
    c.bindAddress = parser.value(bind);
    if (c.bindAddress.isEmpty())
        return fail(QStringLiteral("--bind needs an address"));
    c.appServerUid = parser.value(appServerUid);
    if (c.appServerUid.isEmpty())
        return fail(QStringLiteral("--app-server-uid must not be empty"));
    c.dbPath = parser.isSet(db) ? parser.value(db) : defaultDbPath;
    if (c.dbPath.isEmpty())
        return fail(QStringLiteral("--db needs a path"));

    if (!parser.isSet(keyFile))
        return fail(QStringLiteral("no signing key: pass --key-file PATH, a file holding at least %1 bytes "
                                   "that the engine service shares")
                        .arg(kMinSigningKeyBytes));
    c.keyFile = parser.value(keyFile);
    QString error;
    if (!readSigningKey(c.keyFile, &c.signingKey, &error))
        return fail(error);

    if (parser.isSet(blocklist)) {
        c.blocklistFile = parser.value(blocklist);
        if (!readBlocklist(c.blocklistFile, &c.blockedWords, &error))
            return fail(error);
    }
    r.outcome = ConfigResult::Outcome::Run;
    return r;
}

} // namespace merisk
