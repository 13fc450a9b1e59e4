// The client's HTTP layer, the RTS session and the real engine against the
// demo server on HTTPS and WSS: a certificate of the trusted authority
// works end to end (including the app server's own link to the engine
// service), and one of another authority is a failure that sends nothing.

#include "demo_server_process.h"
#include "server_db.h"
#include "test_pki.h"

#include "app/app_data_store.h"
#include "engine/rtc_engine_wrap.h"
#include "net/app_server.h"
#include "net/http_reply.h"
#include "net/tls_trust.h"
#include "session/session_base.h"

#include <zentra/rtc_video.h>
#include <zentra/testing.h>

#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

// Runs the client against two HTTPS demo servers, m_server with a certificate from the authority
// the client trusts and m_stranger with one from another authority. initTestCase() creates both
// authorities, starts both servers and then makes only the first authority known to the HTTP layer
// and the engine. signIn() covers plain requests, and the other two tests take credentials from
// m_server and bring up a session on a chosen engine service. Servers and databases last for the
// whole run, so each sign-in uses its own name, while cleanup() takes down the session and engine
// after every test.
class tst_TlsIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();

    void signIn_data();
    void signIn();
    void engineRefusesAServiceOfAnotherAuthority();
    void sessionRunsOverTls();

private:
    bool startServer(DemoServerProcess &server, DemoServerProcess::Files &files, const QString &name,
                     const TestPki &pki);
    int storedUsers(const DemoServerProcess::Files &files, const QString &name);

    // Declared before the servers, so the directory outlives them when members are destroyed in
    // reverse order.
    QTemporaryDir m_dir;
    TestPki m_trusted;
    TestPki m_other;
    DemoServerProcess::Files m_trustedFiles;
    DemoServerProcess::Files m_otherFiles;
    DemoServerProcess m_server{QStringLiteral(MERISK_SERVER_PATH)};
    DemoServerProcess m_stranger{QStringLiteral(MERISK_SERVER_PATH)};
    // Empty except in the tests that bring up a session; they construct it in place and cleanup()
    // empties it again.
    std::optional<hux::SessionBase> m_session;
};

// Builds the server's file set from its name, so "trusted" gives trusted.key and trusted.sqlite,
// while the blocklist is shared. `files` is filled in before the start and stays with the caller,
// which needs the database path for storedUsers().
bool tst_TlsIntegration::startServer(DemoServerProcess &server, DemoServerProcess::Files &files,
                                     const QString &name, const TestPki &pki)
{
    // Two different keys: the first is the server's signing key, written below, and the last
    // belongs to the TLS certificate before it.
    files = {m_dir.filePath(name + ".key"), m_dir.filePath(name + ".sqlite"), m_dir.filePath("blocklist.txt"),
             pki.certFile(), pki.keyFile()};
    QString why;
    if (!DemoServerProcess::writeKeyFile(files.keyFile) || !server.start(files, &why)) {
        qWarning().noquote() << name << why;
        return false;
    }
    return true;
}

int tst_TlsIntegration::storedUsers(const DemoServerProcess::Files &files, const QString &name)
{
    const QueryResult users = query(files.dbPath, "SELECT COUNT(*) FROM users WHERE user_name = ?", {name});
    // A failed query gives -1, so it cannot pass for the count of 0 that the refused sign-ins
    // expect.
    return users.ok ? users.rows.value(0).value(0).toInt() : -1;
}

void tst_TlsIntegration::initTestCase()
{
    QVERIFY(m_dir.isValid());
    QString why;
    QVERIFY2(TestPki::make(m_dir.filePath("trusted"), "Trusted Test CA", &m_trusted, &why), qPrintable(why));
    QVERIFY2(TestPki::make(m_dir.filePath("other"), "Other Test CA", &m_other, &why), qPrintable(why));
    // Written once before either server starts, as both are given this path.
    QVERIFY(DemoServerProcess::writeBlocklist(m_dir.filePath("blocklist.txt"), {"forbidden"}));
    QVERIFY(startServer(m_server, m_trustedFiles, "trusted", m_trusted));
    QVERIFY(startServer(m_stranger, m_otherFiles, "stranger", m_other));
    // Guards the whole run: if the certificate were not taken up, the tests would otherwise be
    // talking plain HTTP.
    QCOMPARE(m_server.url("/").scheme(), QStringLiteral("https"));
    // What the build setting does for the client, the tools' seam does here.
    setExtraCaFile(m_trusted.caFile());
    // The engine has a trust setting separate from the HTTP layer's, so the same authority is
    // given twice. The other authority goes to neither.
    setServiceCaFile(QFile::encodeName(m_trusted.caFile()).constData());
}

void tst_TlsIntegration::cleanupTestCase()
{
    m_server.stop();
    m_stranger.stop();
    // A bad exit prints the server's log as the failure message.
    QVERIFY2(m_server.exitedCleanly(), m_server.log().constData());
}

// Also runs after each signIn() row, where there is no session to log out.
void tst_TlsIntegration::cleanup()
{
    if (m_session)
        m_session->logoutRts();
    m_session.reset();
    // Comes last, so that logout and the session's destruction still find the engine. It is a
    // shared instance, and a leftover login would carry over into the next test.
    RtcEngineWrap::instance().destroyEngine();
}

void tst_TlsIntegration::signIn_data()
{
    QTest::addColumn<QString>("server");
    QTest::addColumn<QString>("scheme");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QString>("name");

    QTest::newRow("certificate of the trusted CA") << "trusted" << "https" << true << "Trusting";
    QTest::newRow("certificate of another CA") << "stranger" << "https" << false << "Stranger";
    // Goes to the trusted server, so the scheme is the only thing wrong with this request.
    QTest::newRow("plain HTTP to the HTTPS port") << "trusted" << "http" << false << "Plain";
}

void tst_TlsIntegration::signIn()
{
    QFETCH(QString, server);
    QFETCH(QString, scheme);
    QFETCH(bool, succeeds);
    QFETCH(QString, name);
    DemoServerProcess &target = server == "trusted" ? m_server : m_stranger;
    const DemoServerProcess::Files &files = server == "trusted" ? m_trustedFiles : m_otherFiles;
    QUrl url = target.url("/merisk_demo/login");
    // Host and port stay as they are, so the "http" row sends plain text to the port that expects
    // TLS.
    url.setScheme(scheme);

    HttpReply *reply = HttpReply::post(HttpOptions::defaults(), url, passwordFreeLoginEnvelope(name), "application/json");
    // Empty until the reply finishes, which keeps a request still running apart from one that
    // failed.
    std::optional<bool> success;
    // Starts at -1 so that the 0 expected on failure has to come from the reply.
    int status = -1;
    QByteArray data;
    connect(reply, &HttpReply::finished, this, [&](const HttpReply &r) {
        success = r.isSuccess();
        status = r.statusCode();
        data = r.data();
    });
    QTRY_VERIFY_WITH_TIMEOUT(success.has_value(), 15000);
    QCOMPARE(*success, succeeds);
    if (succeeds) {
        QCOMPARE(QJsonDocument::fromJson(data).object().value("code").toInt(), 200);
        QCOMPARE(storedUsers(files, name), 1);
    } else {
        // Failed before a byte of the request went out: no status, nothing stored.
        QCOMPARE(status, 0);
        QVERIFY(data.isEmpty());
        QCOMPARE(storedUsers(files, name), 0);
    }
}

// The sign-in goes to the trusted server and must work, so a failure after it can only come from
// the engine's link to the other service.
void tst_TlsIntegration::engineRefusesAServiceOfAnotherAuthority()
{
    // Credentials from the trusted server, the engine pointed at the other one.
    setServiceUrl(m_stranger.serviceUrl().toUtf8().constData());
    m_session.emplace(m_server.url("/merisk_demo/login"), 60000);
    const QByteArray body = passwordFreeLoginEnvelope(QStringLiteral("Eve"));
    QJsonObject answer;
    HttpReply *reply = HttpReply::post(nullptr, m_server.url("/merisk_demo/login"), body, "application/json");
    connect(reply, &HttpReply::finished, this,
            [&](const HttpReply &r) { answer = QJsonDocument::fromJson(r.data()).object(); });
    QTRY_VERIFY_WITH_TIMEOUT(!answer.isEmpty(), 15000);
    const QJsonObject user = answer.value("response").toObject();
    m_session->setUserId(user.value("user_id").toString().toStdString());
    m_session->setLoginToken(user.value("login_token").toString().toStdString());

    // Has to be in place before initRts(), or an early login result would be missed.
    QSignalSpy login(&RtcEngineWrap::instance(), &RtcEngineWrap::sigOnLoginResult);
    int ready = 0;
    m_session->initRts("videocall", [&] { ++ready; });
    QTRY_VERIFY_WITH_TIMEOUT(!login.isEmpty(), 15000);
    // The second argument is the result code, where zero would mean the engine logged in.
    QVERIFY2(login.first().at(1).toInt() != 0, "the engine logged in to a service it cannot trust");
    QCOMPARE(ready, 0);
}

// Takes sign-in, engine login and a server request through TLS in turn, each step using what the
// one before returned.
void tst_TlsIntegration::sessionRunsOverTls()
{
    setServiceUrl(m_server.serviceUrl().toUtf8().constData());
    // Without this, a service offered on plain ws would let the test pass without testing TLS.
    QVERIFY(m_server.serviceUrl().startsWith("wss://"));
    const QByteArray body = passwordFreeLoginEnvelope(QStringLiteral("Ada"));
    QJsonObject answer;
    HttpReply *reply = HttpReply::post(nullptr, m_server.url("/merisk_demo/login"), body, "application/json");
    connect(reply, &HttpReply::finished, this,
            [&](const HttpReply &r) { answer = QJsonDocument::fromJson(r.data()).object(); });
    QTRY_VERIFY_WITH_TIMEOUT(!answer.isEmpty(), 15000);
    const QJsonObject user = answer.value("response").toObject();
    const QString userId = user.value("user_id").toString();
    const QString loginToken = user.value("login_token").toString();

    m_session.emplace(m_server.url("/merisk_demo/login"), 60000);
    m_session->setUserId(userId.toStdString());
    m_session->setLoginToken(loginToken.toStdString());
    int ready = 0;
    m_session->initRts("videocall", [&] { ++ready; });
    QTRY_COMPARE_WITH_TIMEOUT(ready, 1, 15000);

    // Answered by the app server, whose own link to the service is on WSS
    // too: the round trip needs both.
    const QJsonObject content{{"login_token", loginToken}, {"user_id", userId}};
    // Shared with the callbacks, because a late answer to an earlier attempt can arrive after this
    // function has moved on or returned.
    auto returned = std::make_shared<QJsonObject>();
    // A request sent before the app server has joined the service gets no answer, so it is
    // repeated: at most five attempts of two seconds, ten seconds in all.
    for (int attempt = 0; attempt < 5 && returned->isEmpty(); ++attempt) {
        m_session->sendServerMessage("videocallClearUser", content,
                                     [returned](const QJsonObject &a) { *returned = a; }, false);
        if (QTest::qWaitFor([&] { return !returned->isEmpty(); }, 2000))
            break;
    }
    // If every attempt went unanswered, the object is still empty and the test fails here.
    QCOMPARE(returned->value("message_type").toString(), QStringLiteral("return"));
    QCOMPARE(returned->value("code").toInt(), 200);
}

QTEST_MAIN(tst_TlsIntegration)
#include "tst_tls_integration.moc"
