// zentra-bot: a headless participant of a group video call, for trying the
// call scene without a second person at hand.

#include "bot_options.h"
#include "zentra_bot.h"

#include <QCoreApplication>
#include <QLoggingCategory>
#include <QSocketNotifier>
#include <QTextStream>

#include <csignal>
#include <cstdlib>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int)
{
    const char byte = 1;
    // Nothing else is safe in a signal handler; the event loop does the rest.
    [[maybe_unused]] const ssize_t written = ::write(g_signalPipe[1], &byte, 1);
}

// SIGINT and SIGTERM make the bot leave the room properly instead of vanishing.
void leaveOnTerminationSignals(zentrabot::ZentraBot *bot)
{
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0)
        return;
    auto *notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, bot);
    QObject::connect(notifier, &QSocketNotifier::activated, bot, [bot] {
        char byte = 0;
        [[maybe_unused]] const ssize_t got = ::read(g_signalPipe[0], &byte, 1);
        bot->leave();
    });
    struct sigaction action = {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, nullptr);
    ::sigaction(SIGTERM, &action, nullptr);
}

} // namespace

int main(int argc, char *argv[])
{
    // The bot has no desktop of its own: without a display the engine offers
    // its generated screen for sharing, and never anybody's real one.
    ::unsetenv("DISPLAY");

    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zentra-bot"));
    // The client's HTTP layer talks a lot at debug level; the bot reports its
    // own steps. QT_LOGGING_RULES still brings the detail back.
    QLoggingCategory::setFilterRules(QStringLiteral("*.debug=false"));

    zentrabot::BotOptions options;
    QString error;
    switch (zentrabot::parseArguments(QCoreApplication::arguments(), &options, &error)) {
    case zentrabot::ParseOutcome::Help:
        QTextStream(stdout) << zentrabot::usageText();
        return zentrabot::ZentraBot::kExitOk;
    case zentrabot::ParseOutcome::Error:
        QTextStream(stderr) << "zentra-bot: " << error << "\nzentra-bot: --help lists the options\n";
        return zentrabot::ZentraBot::kExitUsage;
    case zentrabot::ParseOutcome::Run:
        break;
    }

    zentrabot::ZentraBot bot(options);
    QObject::connect(&bot, &zentrabot::ZentraBot::finished, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    leaveOnTerminationSignals(&bot);
    bot.start();
    return app.exec();
}
