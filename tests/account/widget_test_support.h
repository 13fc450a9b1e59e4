#pragma once

// Helpers shared by the tests of the login page, the feedback dialog and the
// home screen.

#include "app/catalogue.h"
#include "app/settings_store.h"
#include "app/token_protector.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QList>
#include <QString>
#include <QTemporaryDir>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

#include <memory>

namespace test_support {

// English texts, so that the tests can compare what the user reads. The
// locale is set too, so that the catalogues the code under test installs
// itself (the video call's) are the English ones as well.
inline void installEnglishCatalogue()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    static QTranslator translator;
    static const bool loaded = hux::loadCatalogue(translator, QStringLiteral("common"),
                                                  QStringLiteral(":/translations"),
                                                  QLocale(QLocale::English, QLocale::UnitedStates));
    if (loaded)
        QApplication::installTranslator(&translator);
}

// A settings file and token key of the test's own.
struct TempSettings
{
    QTemporaryDir dir;
    SettingsStore store{dir.filePath(QStringLiteral("MeriskDemo.ini")),
                        TokenProtector(dir.filePath(QStringLiteral("token.key")))};
    QString path() const { return store.filePath(); }
};

// Visible toasts, whoever owns them.
inline QList<Toast *> visibleToasts()
{
    QList<Toast *> toasts;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *toast = qobject_cast<Toast *>(window);
        if (toast && toast->isVisible())
            toasts.append(toast);
    }
    return toasts;
}

inline QString toastText(const Toast *toast)
{
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    return label ? label->text() : QString();
}

inline Toast *visibleToast(const QString &text)
{
    for (Toast *toast : visibleToasts()) {
        if (toastText(toast) == text)
            return toast;
    }
    return nullptr;
}

inline bool toastHasIcon(const Toast *toast)
{
    const auto *icon = toast->findChild<QLabel *>(QStringLiteral("lbl_icon"));
    return icon && !icon->isHidden();
}

// Timed toasts outlive a test function; they must not be found by the next.
inline void closeAllToasts()
{
    Toast::hidePersistent();
    for (Toast *toast : visibleToasts())
        toast->close();
}

// Types `text` into `widget` key by key, as a user would; "\b" is Backspace.
// Works for characters a keyboard layout would deliver as text, CJK included.
inline void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('\b'))
            QTest::keyClick(widget, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// The event's own content object of an app-server request body.
inline QJsonObject requestContent(const QByteArray &body)
{
    const QJsonObject envelope = QJsonDocument::fromJson(body).object();
    return QJsonDocument::fromJson(envelope.value(QStringLiteral("content")).toString().toUtf8()).object();
}

inline QString requestEvent(const QByteArray &body)
{
    return QJsonDocument::fromJson(body).object().value(QStringLiteral("event_name")).toString();
}

} // namespace test_support
