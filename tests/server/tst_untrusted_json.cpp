// What the server refuses before Qt's JSON parser sees a text from outside.

#include "server/app_server/app_handlers.h"
#include "json/untrusted_json.h"

#include <QtTest>

using merisk::JsonRefusal;

// Needed for the refusal column, since QTest stores row values in QVariant.
Q_DECLARE_METATYPE(JsonRefusal)

class TestUntrustedJson : public QObject
{
    Q_OBJECT

private slots:
    void check_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<JsonRefusal>("refusal");
        // The brackets nest 31 deep. The object around them makes 32, the deepest accepted, and
        // one more array in the next row makes 33.
        const QByteArray deep31 = QByteArray(31, '[') + QByteArray(31, ']');
        QTest::newRow("envelope") << QByteArray("{\"event_name\": \"x\", \"content\": \"{\\\"a\\\": 1}\"}")
                                  << JsonRefusal::None;
        QTest::newRow("same key in sibling objects") << QByteArray(R"({"a": {"k": 1}, "b": {"k": 2}})")
                                                     << JsonRefusal::None;
        QTest::newRow("32 levels") << "{\"a\": " + deep31 + "}" << JsonRefusal::None;
        QTest::newRow("33 levels") << "{\"a\": [" + deep31 + "]}" << JsonRefusal::TooDeep;
        QTest::newRow("thousands of levels") << QByteArray(5000, '[') + QByteArray(5000, ']')
                                             << JsonRefusal::TooDeep;
        // Keys are compared within one object. The inner empty key is no repeat; the outer
        // object's two are.
        QTest::newRow("the minimal leak") << QByteArray(R"({"":{"":""},"":""})") << JsonRefusal::DuplicateKey;
        QTest::newRow("repeated key, deeper") << QByteArray(R"({"a": [{"b": 1, "c": 2, "b": 3}]})")
                                              << JsonRefusal::DuplicateKey;
        // The raw string keeps the escape for the checker to read. It stands for an underscore, so
        // names must be compared after unescaping.
        QTest::newRow("repeated once unescaped") << QByteArray(R"({"login_token": 1, "login\u005ftoken": 2})")
                                                 << JsonRefusal::DuplicateKey;
        QTest::newRow("truncated") << QByteArray(R"({"a": )") << JsonRefusal::Malformed;
        QTest::newRow("trailing text") << QByteArray(R"({"a": 1} x)") << JsonRefusal::Malformed;
        // The adjacent literals join into one text with a C-style comment before the key, which
        // strict JSON does not allow.
        QTest::newRow("comment") << QByteArray("{/" "* a *" "/ \"a\": 1}") << JsonRefusal::Malformed;
        // The byte FF cannot occur in UTF-8.
        QTest::newRow("invalid UTF-8") << QByteArray("{\"a\": \"\xff\"}") << JsonRefusal::Malformed;
        QTest::newRow("empty") << QByteArray() << JsonRefusal::Malformed;
    }
    void check()
    {
        QFETCH(QByteArray, text);
        QFETCH(JsonRefusal, refusal);
        QCOMPARE(merisk::checkUntrustedJson(text), refusal);
        // HTTP bodies and message contents go through the same gate.
        const auto body = merisk::AppHandlers::parseBody(text);
        // A body must also be an object, hence the test for the opening brace on top of the
        // refusal.
        QCOMPARE(body.has_value(), refusal == JsonRefusal::None && text.startsWith('{'));
    }

    void parsedLikeQt()
    {
        const QByteArray text = R"({"n": 1.5, "s": "\u4e2d", "a": [true, null], "o": {}})";
        const auto parsed = merisk::parseUntrustedObject(text);
        // QVERIFY leaves the function on failure, so an empty result is not dereferenced below.
        QVERIFY(parsed);
        QCOMPARE(*parsed, QJsonDocument::fromJson(text).object());
        // Valid JSON, but an array where an object is required.
        QVERIFY(!merisk::parseUntrustedObject("[1]"));
    }
};

QTEST_GUILESS_MAIN(TestUntrustedJson)
#include "tst_untrusted_json.moc"
