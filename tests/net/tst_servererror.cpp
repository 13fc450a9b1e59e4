/*
 * Checks the lookup of server error codes and the toast that shows them. The English catalogue is
 * installed once before the first test, because the toast texts are compared in English. After
 * each row cleanup deletes the open windows, which lets onlyToast take the toast it finds as the
 * one just shown.
 */
#include "net/server_error.h"

#include "ui/common/toast.h"

#include <QApplication>
#include <QLabel>
#include <QPointer>
#include <QTranslator>
#include <QtTest>

namespace {

// Gives nullptr for no toast and also for two or more, so the caller's check fails both when
// nothing was shown and when something was shown twice.
Toast *onlyToast()
{
    QList<Toast *> toasts;
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    for (QWidget *window : windows) {
        if (auto *toast = qobject_cast<Toast *>(window))
            toasts << toast;
    }
    return toasts.size() == 1 ? toasts.first() : nullptr;
}

} // namespace

class tst_ServerError : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void lookup_data();
    void lookup();
    void shownAsToast_data();
    void shownAsToast();

private:
    // A member, because the application keeps only a pointer to it and destroying a QTranslator
    // uninstalls it.
    QTranslator m_english;
};

void tst_ServerError::initTestCase()
{
    QVERIFY(m_english.load(QStringLiteral(":/translations/common_en_US")));
    QVERIFY(QCoreApplication::installTranslator(&m_english));
}

void tst_ServerError::cleanup()
{
    const QList<QWidget *> windows = QApplication::topLevelWidgets();
    // Deleting one window can delete another that is its child. The guarded pointer is null by
    // then, and deleting null does nothing.
    QList<QPointer<QWidget>> guarded(windows.cbegin(), windows.cend());
    for (const QPointer<QWidget> &window : qAsConst(guarded))
        delete window.data();
    // Objects waiting on deleteLater go now and do not reach the next row.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void tst_ServerError::lookup_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<bool>("withIcon");

    QTest::newRow("406, first row") << qint64(406) << QByteArray("network_messsage_406") << true;
    QTest::newRow("450") << qint64(450) << QByteArray("network_messsage_450") << true;
    QTest::newRow("472, the one without icon") << qint64(472) << QByteArray("network_messsage_472")
                                               << false;
    QTest::newRow("702, last row") << qint64(702) << QByteArray("network_messsage_702") << true;
    QTest::newRow("999, unknown") << qint64(999) << QByteArray() << false;
    QTest::newRow("0 ends the table, is no row") << qint64(0) << QByteArray() << false;
    QTest::newRow("200 is success, no row") << qint64(200) << QByteArray() << false;
    QTest::newRow("101 has a key but no row") << qint64(101) << QByteArray() << false;
}

void tst_ServerError::lookup()
{
    QFETCH(qint64, code);
    QFETCH(QByteArray, key);
    QFETCH(bool, withIcon);

    const ServerErrorEntry *entry = findServerError(code);

    if (key.isEmpty()) {
        QVERIFY(!entry);
        return;
    }
    QVERIFY(entry);
    QCOMPARE(entry->code, code);
    QCOMPARE(QByteArray(entry->key), key);
    QCOMPARE(bool(entry->withIcon), withIcon);
}

void tst_ServerError::shownAsToast_data()
{
    QTest::addColumn<qint64>("code");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("withIcon");

    QTest::newRow("472 as a tip") << qint64(472)
                                  << QStringLiteral("Number of co-hosts exceeded the limit") << false;
    QTest::newRow("450 as an error")
        << qint64(450) << QStringLiteral("Login has expired. Please try to log in again") << true;
    QTest::newRow("999 shows the server's message")
        << qint64(999) << QStringLiteral("Server said no") << true;
}

void tst_ServerError::shownAsToast()
{
    QFETCH(qint64, code);
    QFETCH(QString, text);
    QFETCH(bool, withIcon);

    // The message differs from the texts expected for 472 and 450, so those rows show that the
    // code's own text wins, while 999 falls back to the message.
    showServerError(code, QStringLiteral("Server said no"));

    Toast *toast = onlyToast();
    QVERIFY(toast);
    QVERIFY(toast->isVisible());
    const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
    const auto *icon = toast->findChild<QLabel *>(QStringLiteral("lbl_icon"));
    QVERIFY(label && icon);
    QCOMPARE(label->text(), text);
    // isVisibleTo looks at the icon's state relative to the toast, whether or not the toast itself
    // is on screen.
    QCOMPARE(icon->isVisibleTo(toast), withIcon);
}

QTEST_MAIN(tst_ServerError)
#include "tst_servererror.moc"
