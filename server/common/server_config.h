#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>

namespace merisk {

// Settings of both components of merisk-demo-server. The app server's HTTP
// side and the engine service read what they need from here; nothing secret
// has a built-in value.
struct ServerConfig {
    QString bindAddress = QStringLiteral("127.0.0.1");
    quint16 httpPort = 18080;    // 0 picks a free port
    quint16 servicePort = 18081; // engine service; 0 picks a free port
    QString dbPath;
    QString keyFile;
    QByteArray signingKey; // contents of keyFile, shared by both components
    QString blocklistFile;
    QStringList blockedWords;
    QString appServerUid = QStringLiteral("merisk_app_server");
    int roomTimeLimitSecs = 20 * 60;
    int graceMs = 10000; // a dropped member keeps its seat this long
    QString appId = QStringLiteral("merisk_demo_app");
    QString businessId = QStringLiteral("merisk_demo");
    qint64 loginTokenLifetimeSecs = 30LL * 24 * 3600;
    qint64 rtsTokenLifetimeSecs = 24LL * 3600;
    qint64 maxRequestBytes = 1024 * 1024;
    // Both or neither: HTTPS and WSS with this certificate and key.
    QString tlsCertFile;
    QString tlsKeyFile;
    // Janus media servers of the engine service (--media-server, repeatable)
    // and the file of the secrets it shares with them; read by the service.
    QStringList mediaServers;
    QString mediaSecretsFile;
    QString mediaCaFile; // authorities of wss:// media servers besides the system's
    bool debugLog = false; // a line per request and message, credentials masked
};

struct ConfigResult {
    enum class Outcome { Run, ShowHelp, Fail };
    Outcome outcome = Outcome::Fail;
    QString text; // the help text, or the reason for refusing to start
    ServerConfig config;
};

// Reads the flags (arguments[0] is the program name) and loads the key and the
// blocklist they name. `defaultDbPath` is used when --db is absent.
// --config FILE reads settings from FILE first, one "flag-name = value" a
// line ('#' starts a comment); flags on the command line win over the file.
ConfigResult loadServerConfig(const QStringList &arguments, const QString &defaultDbPath);

// The key is the file's content without surrounding white space, so a key
// written by `openssl rand -hex 32 > file` and one without the newline agree.
bool readSigningKey(const QString &path, QByteArray *key, QString *error);

// One word per line; blank lines and lines starting with '#' are skipped.
bool readBlocklist(const QString &path, QStringList *words, QString *error);

// The lines of a --config file as command-line flags, in file order.
bool readConfigFile(const QString &path, QStringList *flags, QString *error);

} // namespace merisk
