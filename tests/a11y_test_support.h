#pragma once

// Keyboard and screen-reader checks shared by the page tests: the widgets a
// Tab can reach, the chain Tab actually walks, and the accessible names a
// screen reader would read for them.

#include "app/catalogue.h"

#include <QAccessible>
#include <QAccessibleInterface>
#include <QApplication>
#include <QLocale>
#include <QSet>
#include <QStringList>
#include <QTranslator>
#include <QWidget>
#include <QtTest>

#include <memory>
#include <vector>

namespace a11y_test {

// The controls of `window` (its own window, not the pop-ups it owns) that
// take the focus from the keyboard right now.
inline QList<QWidget *> tabReachable(QWidget *window)
{
    QList<QWidget *> reachable;
    for (QWidget *widget : window->findChildren<QWidget *>()) {
        if (widget->window() != window || widget->focusProxy())
            continue;
        if (widget->isVisibleTo(window) && widget->isEnabled() && (widget->focusPolicy() & Qt::TabFocus))
            reachable << widget;
    }
    return reachable;
}

// Presses `key` (Tab or Backtab) from the current focus until the focus is
// back where it started; the widgets in the order they had the focus. A
// chain that never comes back ends after twice the number of controls.
inline QList<QWidget *> walk(QWidget *window, Qt::Key key = Qt::Key_Tab)
{
    QList<QWidget *> visited;
    const int bound = 2 * tabReachable(window).size() + 2;
    for (int i = 0; i < bound; ++i) {
        QWidget *focus = QApplication::focusWidget();
        if (!focus || (!visited.isEmpty() && focus == visited.first()))
            break;
        // A label keeps the focus while Tab walks its links.
        if (visited.isEmpty() || visited.last() != focus)
            visited << focus;
        QTest::keyClick(focus, key);
    }
    return visited;
}

inline QString describe(const QWidget *widget)
{
    return QStringLiteral("%1(%2)").arg(QString::fromLatin1(widget->metaObject()->className()),
                                       widget->objectName());
}

inline QStringList describe(const QList<QWidget *> &widgets)
{
    QStringList names;
    for (const QWidget *widget : widgets)
        names << describe(widget);
    return names;
}

// What is wrong with the focus chain of `window`, empty when Tab from the
// current focus reaches every control exactly once and Shift+Tab walks the
// same chain backwards.
inline QString chainFault(QWidget *window)
{
    const QList<QWidget *> forward = walk(window, Qt::Key_Tab);
    const QList<QWidget *> reachable = tabReachable(window);
    const QSet<QWidget *> seen(forward.begin(), forward.end());
    if (seen.size() != forward.size())
        return QStringLiteral("reached twice: ") + describe(forward).join(QLatin1Char(' '));
    const QSet<QWidget *> all(reachable.begin(), reachable.end());
    if (seen != all) {
        QList<QWidget *> missed = (all - seen).values();
        QList<QWidget *> stray = (seen - all).values();
        return QStringLiteral("never reached: %1; outside: %2")
            .arg(describe(missed).join(QLatin1Char(' ')), describe(stray).join(QLatin1Char(' ')));
    }
    QList<QWidget *> backward = walk(window, Qt::Key_Backtab);
    if (backward.size() > 1)
        std::reverse(backward.begin() + 1, backward.end());
    if (backward != forward)
        return QStringLiteral("Shift+Tab walks %1, Tab walks %2")
            .arg(describe(backward).join(QLatin1Char(' ')), describe(forward).join(QLatin1Char(' ')));
    return QString();
}

// The controls of `window` that a screen reader would announce without a name.
inline QStringList unnamedControls(QWidget *window)
{
    QStringList unnamed;
    for (QWidget *widget : tabReachable(window)) {
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
        if (!face || face->text(QAccessible::Name).trimmed().isEmpty())
            unnamed << describe(widget);
    }
    return unnamed;
}

// Shows and activates `window`, then: what is wrong with its focus chain
// and which of its controls have no accessible name; empty when nothing is.
inline QString pageFault(QWidget *window)
{
    window->show();
    window->activateWindow();
    QApplication::setActiveWindow(window);
    if (!QTest::qWaitForWindowActive(window))
        return QStringLiteral("the window never became active");
    QWidget *focus = QApplication::focusWidget();
    if (!focus || focus->window() != window) {
        const QList<QWidget *> reachable = tabReachable(window);
        if (reachable.isEmpty())
            return QStringLiteral("no control takes the focus");
        // The first of them in the chain, as Qt would pick it.
        QWidget *next = window->nextInFocusChain();
        while (next != window && !reachable.contains(next))
            next = next->nextInFocusChain();
        (next != window ? next : reachable.first())->setFocus(Qt::TabFocusReason);
    }
    QStringList faults;
    const QString chain = chainFault(window);
    if (!chain.isEmpty())
        faults << chain;
    const QStringList unnamed = unnamedControls(window);
    if (!unnamed.isEmpty())
        faults << QStringLiteral("no name: ") + unnamed.join(QLatin1Char(' '));
    return faults.join(QStringLiteral("; "));
}

// The product's catalogues for `locale`, installed over whatever is installed
// for as long as this lives, so that pages built meanwhile speak it.
class Catalogues
{
public:
    explicit Catalogues(const QLocale &locale)
        : m_previous(QLocale())
    {
        QLocale::setDefault(locale);
        load(QStringLiteral("common"), QStringLiteral(":/translations"), locale);
        load(QStringLiteral("videocall"), QStringLiteral(":/videocall_translations"), locale);
    }
    ~Catalogues()
    {
        for (const auto &translator : m_translators)
            QCoreApplication::removeTranslator(translator.get());
        QLocale::setDefault(m_previous);
    }
    Catalogues(const Catalogues &) = delete;
    Catalogues &operator=(const Catalogues &) = delete;

    int loaded() const { return static_cast<int>(m_translators.size()); }

private:
    void load(const QString &family, const QString &dir, const QLocale &locale)
    {
        auto translator = std::make_unique<QTranslator>();
        // A family whose resources the test does not link is left out.
        if (!hux::loadCatalogue(*translator, family, dir, locale))
            return;
        QCoreApplication::installTranslator(translator.get());
        m_translators.push_back(std::move(translator));
    }

    QLocale m_previous;
    std::vector<std::unique_ptr<QTranslator>> m_translators;
};

} // namespace a11y_test
