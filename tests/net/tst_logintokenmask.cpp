/*
 * Checks that maskLoginTokens puts one mask in place of each login token in JSON, form and cut-off
 * bodies, and returns a body without a token byte for byte.
 */
#include "net/login_token_mask.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

class tst_LoginTokenMask : public QObject
{
    Q_OBJECT

private slots:
    void masksEveryToken_data();
    void masksEveryToken();
    void bodyWithoutTokenUnchanged();
};

void tst_LoginTokenMask::masksEveryToken_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("tokens");

    // The envelope carries this document as a string, so its quotes are escaped there: the body
    // holds one plain token and one behind backslashes, 2 in all.
    const QByteArray content = QJsonDocument(QJsonObject{
        {QStringLiteral("user_id"), QStringLiteral("u-1")},
        {QStringLiteral("login_token"), QStringLiteral("SECRET-in-content")}}).toJson();
    const QByteArray envelope = QJsonDocument(QJsonObject{
        {QStringLiteral("event_name"), QStringLiteral("joinRTS")},
        {QStringLiteral("content"), QString::fromUtf8(content)},
        {QStringLiteral("login_token"), QStringLiteral("SECRET-top")}}).toJson();

    QTest::newRow("top level and inside content") << envelope << 2;
    QTest::newRow("nested object and array")
        << QByteArray(R"({"a":{"login_token":"SECRET-1"},"b":[{"login_token":"SECRET-2"}]})") << 2;
    QTest::newRow("token that is not a string") << QByteArray(R"({"login_token":12345})") << 1;
    QTest::newRow("form body") << QByteArray("user_id=u-1&login_token=SECRET-form&x=1") << 1;
    // In the raw literal the backslashes are part of the body, which stops inside an escaped key,
    // so a JSON parser could not read it whole.
    QTest::newRow("truncated envelope")
        << QByteArray(R"({"content":"{\n  \"login_token\": \"SECRET-cut\",\n  \"user_id)") << 1;
    QTest::newRow("broken JSON, two tokens")
        << QByteArray(R"({"login_token" : "SECRET-a", "x": {"login_token":"SECRET-b")") << 2;
}

void tst_LoginTokenMask::masksEveryToken()
{
    QFETCH(QByteArray, body);
    QFETCH(int, tokens);

    const QByteArray masked = maskLoginTokens(body);

    QVERIFY2(!masked.contains("SECRET"), masked.constData());
    // The numeric token has no SECRET in it, so its digits are looked for separately. The exact
    // count below then catches a token that got no mask or more than one.
    QVERIFY2(!masked.contains("12345"), masked.constData());
    QCOMPARE(masked.count(kLoginTokenMask), tokens);
    // What is not a token stays readable in the log.
    if (body.contains("u-1"))
        QVERIFY(masked.contains("u-1"));
}

void tst_LoginTokenMask::bodyWithoutTokenUnchanged()
{
    const QByteArray body = "{\n    \"event_name\": \"passwordFreeLogin\"\n}\n";
    QCOMPARE(maskLoginTokens(body), body);
}

QTEST_GUILESS_MAIN(tst_LoginTokenMask)
#include "tst_logintokenmask.moc"
