#include "ui/account/nickname_rule.h"

#include <QtTest>

class tst_NicknameRule : public QObject
{
    Q_OBJECT

private slots:
    void check_data();
    void check();
};

void tst_NicknameRule::check_data()
{
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("cut");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<bool>("acceptable");

    const QString eighteen = QStringLiteral("abcdefghijklmnopqr");
    QTest::newRow("empty: valid, not acceptable") << QString() << QString() << false << true << false;
    QTest::newRow("letters and digits") << "Abc123" << "Abc123" << false << true << true;
    QTest::newRow("exactly 18, not cut") << eighteen << eighteen << false << true << true;
    QTest::newRow("25 valid, cut to 18") << eighteen + QStringLiteral("stuvwxy") << eighteen << true << true << true;
    QTest::newRow("U+4E00 first ideograph") << QString(QChar(0x4E00)) << QString(QChar(0x4E00)) << false << true
                                            << true;
    QTest::newRow("U+9FA5 last ideograph") << QString(QChar(0x9FA5)) << QString(QChar(0x9FA5)) << false << true
                                           << true;
    QTest::newRow("U+9FA6 past the range") << QString(QChar(0x9FA6)) << QString(QChar(0x9FA6)) << false << false
                                           << false;
    QTest::newRow("U+3400 extension A") << QString(QChar(0x3400)) << QString(QChar(0x3400)) << false << false
                                        << false;
    QTest::newRow("e acute") << QStringLiteral("caf\u00e9") << QStringLiteral("caf\u00e9") << false << true << true;
    QTest::newRow("Cyrillic capital") << QStringLiteral("\u0416") << QStringLiteral("\u0416") << false << true
                                      << true;
    QTest::newRow("Arabic-Indic digit") << QStringLiteral("\u0663") << QStringLiteral("\u0663") << false << true
                                        << true;
    QTest::newRow("Hiragana has no case") << QStringLiteral("\u3042") << QStringLiteral("\u3042") << false << false
                                          << false;
    QTest::newRow("space") << "ab c" << "ab c" << false << false << false;
    QTest::newRow("underscore") << "ab_c" << "ab_c" << false << false << false;
    QTest::newRow("hyphen") << "ab-c" << "ab-c" << false << false << false;
    QTest::newRow("exclamation") << "abc!" << "abc!" << false << false << false;
    QTest::newRow("superscript two is no decimal digit") << QStringLiteral("a\u00b2") << QStringLiteral("a\u00b2")
                                                         << false << false << false;
    QTest::newRow("bad character past 18 is cut away")
        << eighteen + QStringLiteral("!") << eighteen << true << true << true;
    QTest::newRow("bad character within 18 stays after the cut")
        << QStringLiteral("abc def") + eighteen << QStringLiteral("abc def") + eighteen.left(11) << true << false
        << false;
}

void tst_NicknameRule::check()
{
    QFETCH(QString, input);
    QFETCH(QString, text);
    QFETCH(bool, cut);
    QFETCH(bool, valid);
    QFETCH(bool, acceptable);

    const hux::NicknameCheck check = hux::checkNickname(input);
    QCOMPARE(check.text, text);
    QCOMPARE(check.cut, cut);
    QCOMPARE(check.valid, valid);
    QCOMPARE(check.acceptable(), acceptable);
}

QTEST_GUILESS_MAIN(tst_NicknameRule)
#include "tst_nicknamerule.moc"
