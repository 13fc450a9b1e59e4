/*
 * Turns the command line into a checked BotOptions and derives the login address from the app
 * server's base URL. parseArguments() and usageText() both build the same Parser, so the options
 * accepted and the help printed cannot drift apart. Values are checked one after another into a
 * local copy, and the first failure stops the parse with one message. The caller's BotOptions are
 * written only when the outcome is Run.
 */
#include "bot_options.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QHostAddress>
#include <QRegularExpression>

namespace zentrabot {

namespace {

// The pre-call page takes no more digits than this, so neither does the bot.
constexpr int kMaxRoomDigits = 18;
// 86400 seconds. The bound also keeps the later conversion to milliseconds inside an int: 86400 *
// 1000 is 86,400,000, well below 2,147,483,647.
constexpr int kMaxDurationSeconds = 24 * 3600;

// The options are members so that parseArguments() can look them up by object instead of repeating
// their names. Their initialisers run before the constructor body registers them, so a new option
// needs both a member and an entry in addOptions().
struct Parser
{
    QCommandLineParser parser;
    QCommandLineOption appServer{QStringLiteral("app-server"), QStringLiteral("Base URL of the app server."),
                                 QStringLiteral("URL"), QStringLiteral("http://127.0.0.1:18080")};
    QCommandLineOption service{QStringLiteral("service"), QStringLiteral("URL of the engine service."),
                               QStringLiteral("URL"), QStringLiteral("ws://127.0.0.1:18081")};
    QCommandLineOption room{QStringLiteral("room"), QStringLiteral("Room digits (required)."),
                            QStringLiteral("DIGITS")};
    QCommandLineOption name{QStringLiteral("name"), QStringLiteral("Nickname and name in the call."),
                            QStringLiteral("NAME"), QStringLiteral("ZentraBot")};
    QCommandLineOption duration{QStringLiteral("duration"),
                                QStringLiteral("Seconds to stay in the room once joined."), QStringLiteral("SECONDS"),
                                QStringLiteral("60")};
    QCommandLineOption share{QStringLiteral("share"), QStringLiteral("Also share a generated screen.")};
    QCommandLineOption caFile{QStringLiteral("ca-file"),
                              QStringLiteral("PEM CA certificates to trust besides the system store."),
                              QStringLiteral("PATH")};
    QCommandLineOption help{{QStringLiteral("h"), QStringLiteral("help")}, QStringLiteral("Show this help.")};

    Parser()
    {
        parser.setApplicationDescription(
            QStringLiteral("A headless participant of a group video call: it signs in, joins the room, "
                           "publishes a generated picture and tone, and leaves after the given time."));
        // With this mode "-room 12" is read like "--room 12". The parser's default would take it
        // as the bundled short options r, o, o and m.
        parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
        parser.addOptions({appServer, service, room, name, duration, share, caFile, help});
    }
};

bool isLoopbackHost(const QString &host)
{
    return host == QLatin1String("localhost") || QHostAddress(host).isLoopback();
}

// The secure scheme anywhere; the plain one, which would carry the tokens in
// clear, on loopback only.
bool isUrlOf(const QUrl &url, QLatin1String secure, QLatin1String plain)
{
    // The host is tested separately because a QUrl can be valid without one, as a bare relative
    // path is.
    if (!url.isValid() || url.host().isEmpty())
        return false;
    return url.scheme() == secure || (url.scheme() == plain && isLoopbackHost(url.host()));
}

} // namespace

// `error` may be null, `options` may not; on Help and Error `options` keeps its earlier contents.
ParseOutcome parseArguments(const QStringList &arguments, BotOptions *options, QString *error)
{
    Parser p;
    auto fail = [error](const QString &text) {
        if (error)
            *error = text;
        return ParseOutcome::Error;
    };
    // parse() only reports a problem, where process() would print it and exit the program itself.
    // Unknown options fail here, so they win over --help; --help in turn is looked at before the
    // required --room, so it works alone.
    if (!p.parser.parse(arguments))
        return fail(p.parser.errorText());
    if (p.parser.isSet(p.help))
        return ParseOutcome::Help;
    if (!p.parser.positionalArguments().isEmpty())
        return fail(QStringLiteral("Unexpected argument: %1").arg(p.parser.positionalArguments().first()));

    BotOptions parsed;
    parsed.appServer = QUrl(p.parser.value(p.appServer));
    if (!isUrlOf(parsed.appServer, QLatin1String("https"), QLatin1String("http")))
        return fail(QStringLiteral("--app-server needs an https URL (http only on loopback)"));
    parsed.serviceUrl = p.parser.value(p.service);
    if (!isUrlOf(QUrl(parsed.serviceUrl), QLatin1String("wss"), QLatin1String("ws")))
        return fail(QStringLiteral("--service needs a wss URL (ws only on loopback)"));

    if (!p.parser.isSet(p.room))
        return fail(QStringLiteral("--room is required"));
    // Kept as text, so leading zeros survive: 007 stays 007.
    parsed.roomDigits = p.parser.value(p.room);
    static const QRegularExpression digits(QStringLiteral("^[0-9]{1,%1}$").arg(kMaxRoomDigits));
    if (!digits.match(parsed.roomDigits).hasMatch())
        return fail(QStringLiteral("--room takes 1 to %1 digits").arg(kMaxRoomDigits));

    parsed.name = p.parser.value(p.name);
    if (parsed.name.isEmpty())
        return fail(QStringLiteral("--name must not be empty"));

    // toInt() returns 0 for text such as "60s" or a number too large for an int, and 0 is a valid
    // duration, so only the flag tells them apart. A leading plus sign would pass toInt() and is
    // turned away by hand.
    bool isNumber = false;
    const QString durationText = p.parser.value(p.duration);
    parsed.durationSeconds = durationText.toInt(&isNumber);
    if (!isNumber || durationText.startsWith(QLatin1Char('+')) || parsed.durationSeconds < 0
        || parsed.durationSeconds > kMaxDurationSeconds)
        return fail(QStringLiteral("--duration takes whole seconds from 0 to %1").arg(kMaxDurationSeconds));

    parsed.share = p.parser.isSet(p.share);
    parsed.caFile = p.parser.value(p.caFile);
    // An empty path means "system store only" to the rest of the bot, so an explicitly given empty
    // value is refused instead of being silently ignored.
    if (p.parser.isSet(p.caFile) && parsed.caFile.isEmpty())
        return fail(QStringLiteral("--ca-file needs a path"));
    *options = parsed;
    return ParseOutcome::Run;
}

QString usageText()
{
    Parser p;
    return p.parser.helpText();
}

QUrl loginEndpoint(const QUrl &appServer)
{
    QUrl url = appServer;
    QString path = url.path();
    // Trailing slashes go first so that the join has exactly one: /base and /base/ both end as
    // /base/merisk_demo/login, and a lone / becomes /merisk_demo/login.
    while (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + QStringLiteral("/merisk_demo/login"));
    return url;
}

} // namespace zentrabot
