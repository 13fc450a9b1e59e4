/*
 * Turns the command line, and a settings file if one is named, into a checked server
 * configuration. loadServerConfig() starts a first parse; when that finds a settings file, its
 * lines are rewritten as command-line flags and the combined list is parsed a second time. The
 * values are then checked one after another, and the signing key and blocklist are read from their
 * files. The first problem ends the work with a Fail result carrying its message, so a caller has
 * to look at the outcome before using the configuration.
 */
#include "server/common/server_config.h"

#include "server/common/private_files.h"
#include "server/common/signed_token.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QFile>

namespace merisk {
namespace {

// Leaves *port untouched on failure. The range is tested before the cast, which would turn 65536
// into 0.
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

// Checks the file's mode before reading its content, then length, then variety. *key is set only
// after all of them pass, so a failure leaves the caller's value as it was.
bool readSigningKey(const QString &path, QByteArray *key, QString *error)
{
    if (!checkOwnerOnly(path, error))
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read the key file %1: %2").arg(path, file.errorString());
        return false;
    }
    // Trimming drops the newline an editor or echo leaves at the end, so it counts neither as key
    // material nor towards the length. A key of raw bytes would also lose whitespace bytes at its
    // ends.
    const QByteArray content = file.readAll().trimmed();
    if (content.size() < kMinSigningKeyBytes) {
        *error = QStringLiteral("the key file %1 holds %2 bytes; a signing key needs at least %3")
                     .arg(path)
                     .arg(content.size())
                     .arg(kMinSigningKeyBytes);
        return false;
    }
    // Length alone is not enough: 32 bytes of "abab..." have two equally frequent values, 1 bit
    // each, so they score 32 and are refused.
    if (estimatedEntropyBits(content) < kMinSigningKeyEntropyBits) {
        *error = QStringLiteral("the key in %1 is too easy to guess (a repeated pattern); "
                                "write a random one, for example: od -An -N32 -tx1 /dev/urandom | tr -d ' \\n' > %1")
                     .arg(path);
        return false;
    }
    *key = content;
    return true;
}

// An unreadable file leaves *words as it was; otherwise the old content is replaced, even by an
// empty list.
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
        // The line is trimmed first, so an indented # also starts a comment. A word that itself
        // begins with # cannot be listed.
        if (!word.isEmpty() && !word.startsWith(QLatin1Char('#')))
            words->append(word);
    }
    return true;
}

// Rewrites each setting as one argument: "room-time-limit = 600" becomes "--room-time-limit=600".
// Names are not checked against the known flags here; the parser refuses unknown ones in the
// second pass. After a bad line, *flags may hold the settings before it, so it is of use only when
// this returns true.
bool readConfigFile(const QString &path, QStringList *flags, QString *error)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        *error = QStringLiteral("cannot read the config file %1: %2").arg(path, file.errorString());
        return false;
    }
    flags->clear();
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString line = lines.at(i).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        // The first equals sign splits the line, so a value may contain more of them.
        const int equals = line.indexOf(QLatin1Char('='));
        const QString name = line.left(equals).trimmed();
        // indexOf() gives -1 without an equals sign and 0 without a name. A leading dash is
        // refused because the dashes are added below, and "config" because a settings file cannot
        // name another one.
        if (equals <= 0 || name.startsWith(QLatin1Char('-')) || name == QLatin1String("config")) {
            *error = QStringLiteral("%1 line %2: expected \"flag-name = value\"").arg(path).arg(i + 1);
            return false;
        }
        // Name and value go in through one arg() call, so a %1 or %2 inside a value stays as
        // written. A value with spaces remains a single argument.
        flags->append(QStringLiteral("--%1=%2").arg(name, line.mid(equals + 1).trimmed()));
    }
    return true;
}

namespace {
// readFile is true for the first pass and false for the second, whose arguments already include
// the file's settings. This limits the recursion to one level.
ConfigResult parseServerConfig(const QStringList &arguments, const QString &defaultDbPath, bool readFile);
} // namespace

ConfigResult loadServerConfig(const QStringList &arguments, const QString &defaultDbPath)
{
    return parseServerConfig(arguments, defaultDbPath, true);
}

namespace {

// The options are declared anew in each pass. Number defaults are texts like any given value and
// go through the same checks.
ConfigResult parseServerConfig(const QStringList &arguments, const QString &defaultDbPath, bool readFile)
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
    const QCommandLineOption tlsCert(QStringLiteral("tls-cert"),
        QStringLiteral("PEM certificate (then its chain) for HTTPS and WSS; with --tls-key."), QStringLiteral("PATH"));
    const QCommandLineOption tlsKey(QStringLiteral("tls-key"),
        QStringLiteral("PEM private key of --tls-cert, readable by the server only."), QStringLiteral("PATH"));
    const QCommandLineOption config(QStringLiteral("config"),
        QStringLiteral("Read settings from FILE first: \"flag-name = value\" lines."), QStringLiteral("FILE"));
    const QCommandLineOption mediaServer(QStringLiteral("media-server"),
        QStringLiteral("WebSocket URL of a Janus media server for the engine service (repeatable)."),
        QStringLiteral("URL"));
    const QCommandLineOption mediaSecrets(QStringLiteral("media-secrets"),
        QStringLiteral("File of the secrets shared with the media servers (see scripts/media-server)."),
        QStringLiteral("PATH"));
    const QCommandLineOption mediaCa(QStringLiteral("media-ca"),
        QStringLiteral("PEM file of CA certificates a wss:// media server may be signed by, trusted besides "
                       "the system's."),
        QStringLiteral("PATH"));
    const QCommandLineOption debug(QStringLiteral("debug"),
        QStringLiteral("Also log a debug line for every request and message (credentials masked)."));
    const QCommandLineOption grace(QStringLiteral("grace-ms"),
        QStringLiteral("Milliseconds a member whose connection dropped keeps its seat."), QStringLiteral("MS"),
        QStringLiteral("10000"));
    parser.addOptions({httpPort, servicePort, db, keyFile, blocklist, appServerUid, roomTimeLimit, bind, debug,
                       tlsCert, tlsKey, config, mediaServer, mediaSecrets, mediaCa});
    parser.addOption(grace);

    // parse() only reports problems, whereas process() would print and exit by itself; this way
    // the caller decides what to do with errors and help.
    if (!parser.parse(arguments))
        return fail(parser.errorText());
    // With --help the settings file is not opened, so a broken one cannot keep the help text from
    // being shown.
    if (readFile && parser.isSet(config) && !parser.isSet(help)) {
        // If the file sets http-port to 8000 and the command line says 9000, the list holds both
        // in that order, and value() returns the last one, 9000. The program name has to stay
        // first, because the parser skips the first argument.
        QStringList fromFile;
        QString error;
        if (!readConfigFile(parser.value(config), &fromFile, &error))
            return fail(error);
        // The file's values come first, so the command line overrides them.
        return parseServerConfig(arguments.mid(0, 1) + fromFile + arguments.mid(1), defaultDbPath, false);
    }
    // Comes before the value checks, so help is available without the required key file.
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
    // Text that is no number, or does not fit an int, clears ok. Zero is refused too, as a room
    // would be due the moment it opened.
    c.roomTimeLimitSecs = parser.value(roomTimeLimit).toInt(&ok);
    if (!ok || c.roomTimeLimitSecs <= 0)
        return fail(QStringLiteral("--room-time-limit needs a positive number of seconds"));
    // toInt() sets ok either way, so the result of the conversion above does not carry over.
    c.graceMs = parser.value(grace).toInt(&ok);
    if (!ok || c.graceMs < 0 || c.graceMs > 600000)
        return fail(QStringLiteral("--grace-ms needs a number of milliseconds from 0 to 600000"));
    c.debugLog = parser.isSet(debug);
    // The default applies only when the option is absent: "--bind=" yields an empty address, which
    // the next check refuses.
    c.bindAddress = parser.value(bind);
    if (c.bindAddress.isEmpty())
        return fail(QStringLiteral("--bind needs an address"));
    c.appServerUid = parser.value(appServerUid);
    if (c.appServerUid.isEmpty())
        return fail(QStringLiteral("--app-server-uid must not be empty"));
    // Unlike value(), values() returns each one given, so media servers from the settings file and
    // from the command line add up instead of overriding each other.
    c.mediaServers = parser.values(mediaServer);
    c.mediaSecretsFile = parser.value(mediaSecrets);
    c.mediaCaFile = parser.value(mediaCa);
    // The option has no default of its own because the path comes from the caller. If that is
    // empty too, the check below asks for --db.
    c.dbPath = parser.isSet(db) ? parser.value(db) : defaultDbPath;
    if (c.dbPath.isEmpty())
        return fail(QStringLiteral("--db needs a path"));

    // Tested by presence, to give a missing option its own message. An empty path gets past this
    // and fails in readSigningKey().
    if (!parser.isSet(keyFile))
        return fail(QStringLiteral("no signing key: pass --key-file PATH, a file holding at least %1 bytes "
                                   "that the engine service shares")
                        .arg(kMinSigningKeyBytes));
    c.keyFile = parser.value(keyFile);
    QString error;
    if (!readSigningKey(c.keyFile, &c.signingKey, &error))
        return fail(error);

    c.tlsCertFile = parser.value(tlsCert);
    c.tlsKeyFile = parser.value(tlsKey);
    // True when exactly one of the two is given. Only the paths are kept; neither file is opened
    // here.
    if (c.tlsCertFile.isEmpty() != c.tlsKeyFile.isEmpty())
        return fail(QStringLiteral("--tls-cert and --tls-key go together: give both or neither"));

    // Without the option the word list stays empty. A list that was named but cannot be read stops
    // the start instead of being skipped.
    if (parser.isSet(blocklist)) {
        c.blocklistFile = parser.value(blocklist);
        if (!readBlocklist(c.blocklistFile, &c.blockedWords, &error))
            return fail(error);
    }
    // Set last, once all checks have passed.
    r.outcome = ConfigResult::Outcome::Run;
    return r;
}

} // namespace
} // namespace merisk
