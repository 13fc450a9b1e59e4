#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace zentrabot {

// What one run of the bot does, from its command line.
struct BotOptions
{
    // Base URL of the app server; the login endpoint's path is appended.
    QUrl appServer = QUrl(QStringLiteral("http://127.0.0.1:18080"));
    // Where the engine finds its service.
    QString serviceUrl = QStringLiteral("ws://127.0.0.1:18081");
    // The digits of the room, as a user would type them.
    QString roomDigits;
    // Nickname for the sign-in and the name the others see in the call.
    QString name = QStringLiteral("ZentraBot");
    // How long the bot stays once it has joined.
    int durationSeconds = 60;
    // Also share the engine's generated screen.
    bool share = false;
    // PEM CA certificates trusted besides the system store for https and
    // wss; empty: the system store only.
    QString caFile;
};

enum class ParseOutcome {
    Run,
    // --help: print usageText() and stop without an error.
    Help,
    Error,
};

// `arguments` as QCoreApplication::arguments() gives them, the program first.
// On Error, `error` says what is wrong.
ParseOutcome parseArguments(const QStringList &arguments, BotOptions *options, QString *error);
QString usageText();

// The app server's login endpoint under `appServer`.
QUrl loginEndpoint(const QUrl &appServer);

} // namespace zentrabot
