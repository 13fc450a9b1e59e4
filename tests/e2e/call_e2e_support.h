#pragma once

// What the in-process end-to-end tests of a call share: the X server they
// start before the application object, the windows and participants they
// look at, and English texts.

#include "xvfb_display.h"

#include "app/catalogue.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_manager.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QLocale>
#include <QString>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

// What main() found out about the X server before the application existed.
struct DisplaySetUp
{
    XvfbDisplay xvfb;
    bool missing = false;
    QString problem;
};

inline DisplaySetUp &displaySetUp()
{
    static DisplaySetUp setUp;
    return setUp;
}

inline videocall::VideoCallManager &manager()
{
    return videocall::VideoCallManager::instance();
}

inline videocall::CallState &callState()
{
    return videocall::CallState::instance();
}

inline QWidget *topLevel(const QString &objectName)
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (window->objectName() == objectName)
            return window;
    }
    return nullptr;
}

inline bool isShown(const QString &objectName)
{
    const QWidget *window = topLevel(objectName);
    return window && window->isVisible();
}

inline QStringList participantNames()
{
    QStringList names;
    for (const videocall::Participant &participant : callState().participants)
        names << QString::fromStdString(participant.user_name);
    return names;
}

// English texts, so that the test reads what an English user reads; the
// scene installs its own catalogue for the default locale.
inline void installEnglish()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    static QTranslator translator;
    if (hux::loadCatalogue(translator, QStringLiteral("common"), QStringLiteral(":/translations"),
                           QLocale(QLocale::English, QLocale::UnitedStates)))
        QApplication::installTranslator(&translator);
}

// The test's main(): the platform is chosen when the application object is
// made, so the display must exist before it.
template <typename Test>
int runUnderXvfb(int argc, char *argv[])
{
    DisplaySetUp &setUp = displaySetUp();
    if (XvfbDisplay::program().isEmpty()) {
        setUp.missing = true;
    } else if (!setUp.xvfb.start(&setUp.problem)) {
        if (setUp.problem.isEmpty())
            setUp.problem = QStringLiteral("unknown error");
    }
    if (setUp.xvfb.running()) {
        qputenv("DISPLAY", setUp.xvfb.name().toLatin1());
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        // Only to report the skip or the failure.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    // Qt wants a private runtime folder; the test's home has none yet.
    const QByteArray runtimeDir = qgetenv("XDG_RUNTIME_DIR");
    if (!runtimeDir.isEmpty() && QDir().mkpath(QFile::decodeName(runtimeDir)))
        QFile::setPermissions(QFile::decodeName(runtimeDir), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    int result = 0;
    {
        QApplication app(argc, argv);
        Test test;
        result = QTest::qExec(&test, argc, argv);
    }
    setUp.xvfb.stop();
    return result;
}
