/*
 * Checks two functions that hide credentials in text meant for the log. maskLoginTokens() is tried
 * on whole, damaged and non-JSON bodies, where the test looks for leaked secrets and counts the
 * masks; maskCredentials() covers more keys and is compared with exact output. Planted secrets
 * start with SECRET, apart from one that is a number, so a leak is found by a plain search.
 */
#include "net/credential_mask.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

class tst_CredentialMask : public QObject
{
    Q_OBJECT

private slots:
    void masksEveryToken_data();
    void masksEveryToken();
    void bodyWithoutTokenUnchanged();
    void everyCredentialOfAMessage_data();
    void everyCredentialOfAMessage();
};

void tst_CredentialMask::masksEveryToken_data()
{
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("tokens");

    // Serialized first and then stored as a string, so the inner token's quotes appear escaped in
    // the envelope. That makes two tokens at two levels of escaping.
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
    // Cut off in the middle of a key, so it cannot be parsed as JSON, and the quotes around the
    // token are still escaped.
    QTest::newRow("truncated envelope")
        << QByteArray(R"({"content":"{\n  \"login_token\": \"SECRET-cut\",\n  \"user_id)") << 1;
    QTest::newRow("broken JSON, two tokens")
        << QByteArray(R"({"login_token" : "SECRET-a", "x": {"login_token":"SECRET-b")") << 2;
    // The same key once unescaped, which is how every JSON reader sees it.
    QTest::newRow("escaped key name") << QByteArray(R"({"login\u005ftoken":"SECRET-esc"})") << 1;
    QTest::newRow("escaped key name inside content")
        << QByteArray(R"({"content":"{\"\u006cogin_token\":\"SECRET-inner\"}"})") << 1;
}

void tst_CredentialMask::masksEveryToken()
{
    QFETCH(QByteArray, body);
    QFETCH(int, tokens);

    const QByteArray masked = maskLoginTokens(body);

    // Finding no leak would also be true of a body that was wiped; the mask count and the u-1
    // check below rule that out.
    QVERIFY2(!masked.contains("SECRET"), masked.constData());
    QVERIFY2(!masked.contains("12345"), masked.constData());
    QCOMPARE(masked.count(kLoginTokenMask), tokens);
    // What is not a token stays readable in the log.
    if (body.contains("u-1"))
        QVERIFY(masked.contains("u-1"));
}

void tst_CredentialMask::bodyWithoutTokenUnchanged()
{
    const QByteArray body = "{\n    \"event_name\": \"passwordFreeLogin\"\n}\n";
    // Byte for byte: the indentation and the final line break have to stay.
    QCOMPARE(maskLoginTokens(body), body);
}

// Messages of the messaging channel: every credential key, and plain JSON
// keeps its layout so that the log line reads like the message.
void tst_CredentialMask::everyCredentialOfAMessage_data()
{
    QTest::addColumn<QByteArray>("message");
    QTest::addColumn<QByteArray>("expected");

    QTest::newRow("rtc token of a join answer, indented")
        << QByteArray("{\n    \"response\": {\n        \"rtc_token\": \"SECRET-rtc\",\n        \"duration\": 61\n    }\n}\n")
        << QByteArray("{\n    \"response\": {\n        \"rtc_token\": \"******\",\n        \"duration\": 61\n    }\n}\n");
    QTest::newRow("messaging credentials")
        << QByteArray(R"({"rtm_token":"SECRET-rtm","server_signature":"SECRET-sig","app_id":"a"})")
        << QByteArray(R"({"rtm_token":"******","server_signature":"******","app_id":"a"})");
    // The value goes on after the escaped quote; ending the mask there would leave its last
    // letter, x, readable.
    QTest::newRow("escaped quote inside the value")
        << QByteArray(R"({"login_token":"SECRET\"x","user_id":"u"})")
        << QByteArray(R"({"login_token":"******","user_id":"u"})");
    // rtc_token is a value first and a key second; the first stays and what belongs to the second
    // is masked.
    QTest::newRow("key name inside another value falls back to a full pass")
        << QByteArray(R"({"note":"rtc_token","rtc_token":"SECRET-2"})")
        << QByteArray(R"({"note":"rtc_token","rtc_token":"******"})");
}

void tst_CredentialMask::everyCredentialOfAMessage()
{
    QFETCH(QByteArray, message);
    QFETCH(QByteArray, expected);
    QCOMPARE(maskCredentials(message), expected);
}

QTEST_GUILESS_MAIN(tst_CredentialMask)
#include "tst_credentialmask.moc"
