/*
 * Checks how requests to the app server are put together: address, ids, language and the JSON
 * envelope around the content. The last test sends a login through a LocalHttpServer and inspects
 * what arrived, while the others call the free functions directly. Envelopes are read back with
 * parseObject() in two steps, once for the envelope and once more for the JSON text in its content
 * field.
 */
#include "net/app_server.h"

#include "app/build_settings.h"
#include "net/http_reply.h"
#include "local_http_server.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QtTest>

namespace {

// A UUID has 128 bits, hence 32 hex digits; dashes, braces and capitals do not match.
const QRegularExpression kHexId(QStringLiteral("^[0-9a-f]{32}$"));

// Gives an empty object for text that does not parse and for valid JSON that is not an object, so
// a later comparison with expected fields fails.
QJsonObject parseObject(const QByteArray &text)
{
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(text, &error);
    return error.error == QJsonParseError::NoError ? document.object() : QJsonObject();
}

} // namespace

// Lets AppServerEndpoint be used as a column type in the test tables.
Q_DECLARE_METATYPE(AppServerEndpoint)

class tst_AppServer : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls a slot ending in _data first to fill a table and then runs the slot of the
    // same name without that ending once for each row. QFETCH finds a column by name, so names and
    // types have to agree in both.
    void endpoints_data();
    void endpoints();
    void idsAreHexUuids();
    void requestLanguage_data();
    void requestLanguage();
    void envelope_data();
    void envelope();
    void loginRequestIsPostedAsJson();
};

void tst_AppServer::endpoints_data()
{
    QTest::addColumn<AppServerEndpoint>("endpoint");
    QTest::addColumn<QString>("path");

    QTest::newRow("login") << AppServerEndpoint::Login << QStringLiteral("/merisk_demo/login");
    QTest::newRow("common") << AppServerEndpoint::Common << QStringLiteral("/merisk_demo/common");
}

void tst_AppServer::endpoints()
{
    QFETCH(AppServerEndpoint, endpoint);
    QFETCH(QString, path);
    const QUrl base(QString::fromUtf8(hux::build::kAppServerUrl));

    const QUrl url = appServerUrl(endpoint);

    QVERIFY(url.isValid());
    QCOMPARE(url.scheme(), base.scheme());
    QCOMPARE(url.host(), base.host());
    QCOMPARE(url.port(), base.port());
    // A path in the base address is kept in front: a base path of /x would give
    // /x/merisk_demo/login.
    QCOMPARE(url.path(), base.path() + path);
}

void tst_AppServer::idsAreHexUuids()
{
    const QString device = deviceId();
    QVERIFY2(kHexId.match(device).hasMatch(), qPrintable(device));
    // The device id stays the same within the process, unlike the request ids below.
    QCOMPARE(deviceId(), device);

    const QString first = newRequestId();
    const QString second = newRequestId();
    QVERIFY2(kHexId.match(first).hasMatch(), qPrintable(first));
    QVERIFY2(kHexId.match(second).hasMatch(), qPrintable(second));
    QVERIFY(first != second);
    QVERIFY(first != device);
}

void tst_AppServer::requestLanguage_data()
{
    QTest::addColumn<QLocale>("locale");
    QTest::addColumn<QString>("language");

    // The language decides, not the country; the other locales tried here, even the C locale, are
    // expected to give english.
    QTest::newRow("zh_CN") << QLocale(QLocale::Chinese, QLocale::China) << QStringLiteral("chinese");
    QTest::newRow("zh_TW") << QLocale(QLocale::Chinese, QLocale::Taiwan) << QStringLiteral("chinese");
    QTest::newRow("en_US") << QLocale(QLocale::English, QLocale::UnitedStates)
                           << QStringLiteral("english");
    QTest::newRow("de_DE") << QLocale(QLocale::German, QLocale::Germany) << QStringLiteral("english");
    QTest::newRow("C") << QLocale::c() << QStringLiteral("english");
}

void tst_AppServer::requestLanguage()
{
    QFETCH(QLocale, locale);
    QFETCH(QString, language);
    // The :: is needed because the test slot of the same name hides the free function.
    QCOMPARE(::requestLanguage(locale), language);
}

void tst_AppServer::envelope_data()
{
    QTest::addColumn<AppServerEndpoint>("endpoint");
    QTest::addColumn<QString>("eventName");
    QTest::addColumn<QJsonObject>("content");

    QTest::newRow("joinRTS, login endpoint: no request id")
        << AppServerEndpoint::Login << QStringLiteral("joinRTS")
        << QJsonObject{{QStringLiteral("scenes_name"), QStringLiteral("videocall")},
                       {QStringLiteral("login_token"), QStringLiteral("t")}};
    // Quotes, a line break and non-ASCII text have to survive being escaped twice, as JSON text
    // inside a JSON string.
    QTest::newRow("coSubmitFeedback, common endpoint: request id")
        << AppServerEndpoint::Common << QStringLiteral("coSubmitFeedback")
        << QJsonObject{{QStringLiteral("question_desc"), QStringLiteral("画面 \"卡\"\n")},
                       {QStringLiteral("question_type"), QJsonArray{1, 3}}};
}

void tst_AppServer::envelope()
{
    QFETCH(AppServerEndpoint, endpoint);
    QFETCH(QString, eventName);
    QFETCH(QJsonObject, content);
    const bool withRequestId = endpoint == AppServerEndpoint::Common;

    // Two envelopes from the same input show which ids repeat and which change.
    const QJsonObject first = parseObject(makeRequestEnvelope(endpoint, eventName, content));
    const QJsonObject second = parseObject(makeRequestEnvelope(endpoint, eventName, content));

    QCOMPARE(first.value(QStringLiteral("event_name")).toString(), eventName);
    const QJsonValue text = first.value(QStringLiteral("content"));
    QVERIFY(text.isString());
    QCOMPARE(parseObject(text.toString().toUtf8()), content);
    QCOMPARE(first.value(QStringLiteral("language")).toString(), ::requestLanguage());
    QCOMPARE(first.value(QStringLiteral("device_id")).toString(), deviceId());
    QCOMPARE(second.value(QStringLiteral("device_id")).toString(), deviceId());
    QCOMPARE(first.contains(QStringLiteral("request_id")), withRequestId);
    // The four fields are event_name, content, language and device_id; request_id makes five. The
    // size check also catches extra fields.
    QCOMPARE(first.size(), withRequestId ? 5 : 4);
    if (withRequestId) {
        const QString id = first.value(QStringLiteral("request_id")).toString();
        QVERIFY(kHexId.match(id).hasMatch());
        QVERIFY(id != second.value(QStringLiteral("request_id")).toString());
    }
}

void tst_AppServer::loginRequestIsPostedAsJson()
{
    LocalHttpServer server;
    QVERIFY(server.listen());
    server.answerWith(200, "OK", QByteArrayLiteral("{\"code\":200}"));
    // Outer spaces and non-ASCII letters are expected to arrive exactly as typed.
    const QString typed = QStringLiteral(" Ann 李雷 ");

    int finished = 0;
    bool success = false;
    HttpReply *reply =
        requestPasswordFreeLogin(typed, server.url(QStringLiteral("/merisk_demo/login")));
    // Connecting after the request was started is in time, because the server answers from this
    // thread's event loop, which first runs in the QTRY line below.
    connect(reply, &HttpReply::finished, this, [&](const HttpReply &r) {
        ++finished;
        success = r.isSuccess();
    });
    QTRY_COMPARE_WITH_TIMEOUT(finished, 1, 3000);

    QVERIFY(success);
    QCOMPARE(server.requests().size(), 1);
    const LocalHttpServer::Request &request = server.requests().first();
    QCOMPARE(request.method, QByteArray("POST"));
    QCOMPARE(request.path, QByteArray("/merisk_demo/login"));
    QCOMPARE(request.headers.value("content-type"), QByteArray("application/json"));
    const QJsonObject envelope = parseObject(request.body);
    QCOMPARE(envelope.value(QStringLiteral("event_name")).toString(),
             QStringLiteral("passwordFreeLogin"));
    QCOMPARE(envelope.value(QStringLiteral("device_id")).toString(), deviceId());
    QVERIFY(!envelope.contains(QStringLiteral("request_id")));
    const QJsonObject content =
        parseObject(envelope.value(QStringLiteral("content")).toString().toUtf8());
    const QJsonObject expected{{QStringLiteral("user_name"), typed}};
    QCOMPARE(content, expected);
}

QTEST_GUILESS_MAIN(tst_AppServer)
#include "tst_appserver.moc"
