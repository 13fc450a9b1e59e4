// The client as a deployment builds it: https:// and wss:// build settings
// and an extra CA file, compiled into a build of its own. In this process:
// the client's pages under their own Xvfb, the real engine, the demo server
// on HTTPS and WSS with a certificate of that CA, and a zentra-bot that
// trusts it too. The sign-in and a call go through; the whole time a packet
// capture on loopback records what crosses it, and no credential shows up
// in it. Then the server presents a certificate of another CA: the sign-in
// fails with the transport-failure notice, and the server receives nothing.
//
// The ports are the build's, so the test runs in a network namespace of its
// own (scripts/netns-run), where they are free and nothing leaves.

#include "call_e2e_support.h"
#include "account/widget_test_support.h"
#include "integration/demo_server_process.h"
#include "integration/server_db.h"
#include "integration/test_pki.h"

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/component_registry.h"
#include "app/module_navigator.h"
#include "engine/rtc_engine_wrap.h"
#include "net/app_server.h"
#include "session/session_base.h"
#include "ui/account/login_widget.h"
#include "ui/account/start_decision.h"
#include "ui/common/image_button.h"
#include "ui/home/scene_select_widget.h"

#include <QDir>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>

#include <algorithm>
#include <memory>

#include <csignal>

namespace {

const int kUiMs = 5000;
const int kJoinMs = 15000;
const QString kRoomDigits = QStringLiteral("456");
// Long enough that a chance match in encrypted bytes is out of the question.
const QString kUserName = QStringLiteral("CaptureWatcher");
const QString kStrangerName = QStringLiteral("CertificateDoubter");
const QString kBotName = QStringLiteral("TlsBotParticipant");
const QByteArray kPlainMarker = "plain-marker-7f3c91d2a0b84e65";

} // namespace

class tst_TlsE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void signInOverHttps();
    void callWithABotOverTls();
    void certificateOfAnotherCaFailsWithTheNotice();
    void captureHoldsNoCredential();

private:
    bool startCapture(QString *why);
    void stopCapture();
    bool startServer(const TestPki &pki, const QString &name, QString *why);
    void goHome();
    void signInWith(LoginWidget &page, const QString &name);

    QTemporaryDir m_dir;
    TestPki m_demo;
    TestPki m_other;
    DemoServerProcess::Files m_files;
    DemoServerProcess m_server{qEnvironmentVariable("MERISK_SERVER_PATH")};
    QProcess m_capture;
    QString m_capturePath;
    std::unique_ptr<QProcess> m_bot;
    QByteArray m_botOutput;
    std::unique_ptr<SettingsStore> m_settings;
    std::unique_ptr<LoginWidget> m_login;
    QByteArray m_loginToken;
    QByteArray m_rtmToken;
    bool m_broken = false;
};

bool tst_TlsE2e::startCapture(QString *why)
{
    m_capturePath = m_dir.filePath(QStringLiteral("loopback.pcap"));
    m_capture.setProcessChannelMode(QProcess::SeparateChannels);
    // Whole packets, each handed over and written as it comes (without
    // immediate mode the kernel hands them over in blocks, and the last block
    // is lost when tcpdump is stopped), kept by root in the test's folder.
    m_capture.start(QStringLiteral("tcpdump"),
                    {QStringLiteral("-i"), QStringLiteral("lo"), QStringLiteral("-n"), QStringLiteral("-s"),
                     QStringLiteral("0"), QStringLiteral("--immediate-mode"), QStringLiteral("-U"),
                     QStringLiteral("-B"), QStringLiteral("16384"), QStringLiteral("-Z"), QStringLiteral("root"),
                     QStringLiteral("-w"), m_capturePath});
    if (!m_capture.waitForStarted(5000)) {
        *why = m_capture.errorString();
        return false;
    }
    QByteArray said;
    QElapsedTimer timer;
    timer.start();
    while (!said.contains("listening on") && timer.elapsed() < 10000) {
        if (m_capture.state() == QProcess::NotRunning)
            break;
        m_capture.waitForReadyRead(100);
        said += m_capture.readAllStandardError();
    }
    if (!said.contains("listening on")) {
        *why = QString::fromLocal8Bit(said + m_capture.readAllStandardError());
        return false;
    }
    return true;
}

void tst_TlsE2e::stopCapture()
{
    if (m_capture.state() == QProcess::NotRunning)
        return;
    m_capture.terminate();
    if (!m_capture.waitForFinished(5000))
        m_capture.kill();
    m_capture.waitForFinished(2000);
}

bool tst_TlsE2e::startServer(const TestPki &pki, const QString &name, QString *why)
{
    const QUrl http(QString::fromUtf8(hux::build::kAppServerUrl));
    const QUrl service(QString::fromUtf8(hux::build::kZentraServiceUrl));
    m_files = {m_dir.filePath(name + ".key"), m_dir.filePath(name + ".sqlite"), m_dir.filePath("blocklist.txt"),
               pki.certFile(), pki.keyFile()};
    if (!DemoServerProcess::writeKeyFile(m_files.keyFile)
        || !DemoServerProcess::writeBlocklist(m_files.blocklist, {QStringLiteral("forbidden")})) {
        *why = QStringLiteral("cannot write the server's files");
        return false;
    }
    return m_server.start(m_files, why, 10000, static_cast<quint16>(http.port()), static_cast<quint16>(service.port()));
}

void tst_TlsE2e::initTestCase()
{
    if (displaySetUp().missing)
        QSKIP("no Xvfb on this machine");
    QVERIFY2(displaySetUp().problem.isEmpty(),
             qPrintable(QStringLiteral("Xvfb did not start: ") + displaySetUp().problem));
    // What this build is about.
    QCOMPARE(QUrl(QString::fromUtf8(hux::build::kAppServerUrl)).scheme(), QStringLiteral("https"));
    QCOMPARE(QUrl(QString::fromUtf8(hux::build::kZentraServiceUrl)).scheme(), QStringLiteral("wss"));
    const QString caFile = QString::fromUtf8(hux::build::kExtraCaFile);
    QVERIFY(!caFile.isEmpty());

    installEnglish();
    QApplication::setQuitOnLastWindowClosed(false);
    QVERIFY(m_dir.isValid());

    // A new demo CA for every run, where the build looks for it.
    const QString pkiRoot = QFileInfo(QFileInfo(caFile).absolutePath()).absolutePath();
    QDir(QFileInfo(caFile).absolutePath()).removeRecursively();
    QDir(pkiRoot + QStringLiteral("/other")).removeRecursively();
    QString why;
    QVERIFY2(TestPki::make(QFileInfo(caFile).absolutePath(), QStringLiteral("E2E Demo CA"), &m_demo, &why),
             qPrintable(why));
    QCOMPARE(m_demo.caFile(), caFile);
    QVERIFY2(TestPki::make(pkiRoot + QStringLiteral("/other"), QStringLiteral("E2E Other CA"), &m_other, &why),
             qPrintable(why));

    QVERIFY2(startCapture(&why), qPrintable(QStringLiteral("tcpdump: ") + why));
    QVERIFY2(startServer(m_demo, QStringLiteral("demo"), &why), qPrintable(why));

    // What start-up assembles, with the build's endpoints: only the settings
    // file is the test's.
    hux::ComponentRegistry &registry = hux::ComponentRegistry::instance();
    registry.registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), std::make_shared<hux::SessionBase>());
    registry.registerComponent(HUX_COMPONENT_KEY(hux::INavigator), std::make_shared<hux::ModuleNavigator>());
    m_settings = std::make_unique<SettingsStore>(m_dir.filePath(QStringLiteral("MeriskDemo.ini")),
                                                 TokenProtector(m_dir.filePath(QStringLiteral("token.key"))));
    m_login = std::make_unique<LoginWidget>(appServerUrl(AppServerEndpoint::Login), m_settings.get());
    SceneSelectWidget::instance().setSettingsStore(m_settings.get());
    hux::showFirstWindow(*m_login, *m_settings);
    QVERIFY(QTest::qWaitForWindowExposed(m_login.get(), kUiMs));
}

void tst_TlsE2e::cleanupTestCase()
{
    if (m_bot && m_bot->state() != QProcess::NotRunning) {
        m_bot->kill();
        m_bot->waitForFinished(2000);
    }
    if (RtcEngineWrap::instance().engine())
        goHome();
    m_login.reset();
    m_server.stop();
    stopCapture();
}

void tst_TlsE2e::init()
{
    if (m_broken)
        QSKIP("an earlier step failed");
}

void tst_TlsE2e::cleanup()
{
    if (!QTest::currentTestFailed())
        return;
    m_broken = true;
    if (m_bot)
        qInfo().noquote() << "bot output:" << QString::fromLocal8Bit(m_botOutput + m_bot->readAll());
    qInfo().noquote() << "server log:" << QString::fromUtf8(m_server.log());
}

void tst_TlsE2e::signInWith(LoginWidget &page, const QString &name)
{
    auto *edit = page.findChild<QLineEdit *>(QStringLiteral("edt_username"));
    auto *agree = page.findChild<QRadioButton *>(QStringLiteral("rdo_agree"));
    auto *button = page.findChild<QPushButton *>(QStringLiteral("btn_login"));
    QVERIFY(edit && agree && button);
    QTest::keyClicks(edit, name);
    if (!agree->isChecked())
        QTest::mouseClick(agree, Qt::LeftButton, Qt::NoModifier, QPoint(8, agree->height() / 2));
    QVERIFY(agree->isChecked());
    QVERIFY(button->isEnabled());
    QTest::mouseClick(button, Qt::LeftButton);
}

void tst_TlsE2e::goHome()
{
    for (const char *name : {"VideoCallMainPage", "VideoCallLoginWidget"}) {
        if (QWidget *window = topLevel(QLatin1String(name)))
            window->hide();
    }
    hux::ComponentRegistry::instance()
        .get<hux::INavigator>(HUX_COMPONENT_KEY(hux::INavigator))
        ->go(QByteArrayLiteral("scene_select"));
}

void tst_TlsE2e::signInOverHttps()
{
    signInWith(*m_login, kUserName);
    SceneSelectWidget &home = SceneSelectWidget::instance();
    QTRY_VERIFY_WITH_TIMEOUT(home.isVisible(), kJoinMs);
    m_loginToken = m_settings->getValue("info/login_token");
    QVERIFY(m_loginToken.size() >= 16);
    const QueryResult users = query(m_files.dbPath, "SELECT COUNT(*) FROM users WHERE user_name = ?", {kUserName});
    QVERIFY(users.ok);
    QCOMPARE(users.rows.value(0).value(0), QStringLiteral("1"));
}

void tst_TlsE2e::callWithABotOverTls()
{
    SceneSelectWidget &home = SceneSelectWidget::instance();
    auto *card = home.findChild<ImageButton *>(QStringLiteral("card_videocall"));
    QVERIFY(card);
    QTest::mouseClick(card, Qt::LeftButton);
    // The scene's messaging comes up over WSS first.
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallLoginWidget")), kJoinMs);
    m_rtmToken = AppDataStore::instance().rtsInfo().rtm_token;
    QVERIFY(!m_rtmToken.isEmpty());
    QWidget *page = topLevel(QStringLiteral("VideoCallLoginWidget"));
    QPointer<QMessageBox> notice;
    QTRY_VERIFY_WITH_TIMEOUT((notice = page->findChild<QMessageBox *>(QStringLiteral("minutes_notice")))
                                 && notice->isVisible(),
                             kUiMs);
    QTest::mouseClick(notice->button(QMessageBox::Ok), Qt::LeftButton);

    auto *room = page->findChild<QLineEdit *>(QStringLiteral("edt_room_id"));
    auto *start = page->findChild<QPushButton *>(QStringLiteral("btn_login"));
    QVERIFY(room && start);
    QTest::keyClicks(room, kRoomDigits);
    QTRY_VERIFY_WITH_TIMEOUT(start->isEnabled(), kUiMs);
    QTest::mouseClick(start, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(isShown(QStringLiteral("VideoCallMainPage")), kJoinMs);
    QCOMPARE(participantNames(), QStringList{kUserName});

    // A participant that trusts the demo CA the way the client does.
    m_bot = std::make_unique<QProcess>();
    m_bot->setProcessChannelMode(QProcess::MergedChannels);
    m_bot->start(qEnvironmentVariable("ZENTRA_BOT_PATH"),
                 {QStringLiteral("--app-server"), QString::fromUtf8(hux::build::kAppServerUrl),
                  QStringLiteral("--service"), QString::fromUtf8(hux::build::kZentraServiceUrl),
                  QStringLiteral("--ca-file"), m_demo.caFile(), QStringLiteral("--room"), kRoomDigits,
                  QStringLiteral("--name"), kBotName, QStringLiteral("--duration"), QStringLiteral("60")});
    QVERIFY2(m_bot->waitForStarted(kUiMs), qPrintable(m_bot->errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), (QStringList{kUserName, kBotName}), kJoinMs);

    m_bot->terminate();
    QVERIFY(m_bot->waitForFinished(8000));
    m_botOutput += m_bot->readAll();
    QCOMPARE(m_bot->exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(participantNames(), QStringList{kUserName}, kJoinMs);
    goHome();
    QTRY_VERIFY_WITH_TIMEOUT(!RtcEngineWrap::instance().engine(), kUiMs);
}

void tst_TlsE2e::certificateOfAnotherCaFailsWithTheNotice()
{
    m_server.stop();
    QVERIFY2(m_server.exitedCleanly(), m_server.log().constData());
    QString why;
    QVERIFY2(startServer(m_other, QStringLiteral("stranger"), &why), qPrintable(why));

    // A first sign-in on a client of this build, as after installing it.
    test_support::TempSettings settings;
    LoginWidget page(appServerUrl(AppServerEndpoint::Login), &settings.store);
    page.show();
    QVERIFY(QTest::qWaitForWindowExposed(&page, kUiMs));
    signInWith(page, kStrangerName);

    // The transport failure: no HTTP status at all. The session of the call
    // before still probes the app server; when its probe fails first, its
    // no-network notice is the one persistent toast and keeps its text.
    const QStringList notices{QStringLiteral("Service request failedNetwork status0"),
                              QObject::tr("network_link_down")};
    QVERIFY(notices.last() != QLatin1String("network_link_down"));
    const auto noticeShown = [&] {
        return std::any_of(notices.begin(), notices.end(),
                           [](const QString &text) { return test_support::visibleToast(text) != nullptr; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(noticeShown(), kJoinMs);
    QVERIFY(page.isVisible());
    QVERIFY(settings.store.getValue("info/login_token").isEmpty());
    // The handshake failed before the request was sent: nothing arrived.
    const QueryResult users = query(m_files.dbPath, "SELECT COUNT(*) FROM users");
    QVERIFY(users.ok);
    QCOMPARE(users.rows.value(0).value(0), QStringLiteral("0"));
    QVERIFY(!m_server.log().contains(kStrangerName.toUtf8()));
    Toast::hidePersistent();
}

void tst_TlsE2e::captureHoldsNoCredential()
{
    // Proof that the capture sees payload on loopback: a marker sent in clear.
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    QTcpSocket sender;
    sender.connectToHost(QHostAddress::LocalHost, listener.serverPort());
    QVERIFY(sender.waitForConnected(kUiMs));
    QVERIFY(listener.waitForNewConnection(kUiMs));
    std::unique_ptr<QTcpSocket> receiver(listener.nextPendingConnection());
    sender.write(kPlainMarker);
    QVERIFY(sender.waitForBytesWritten(kUiMs));
    QTRY_VERIFY_WITH_TIMEOUT(receiver->bytesAvailable() >= kPlainMarker.size(), kUiMs);
    sender.close();
    m_server.stop();
    stopCapture();

    // A packet the kernel dropped could have held anything.
    const QString summary = QString::fromLocal8Bit(m_capture.readAllStandardError()).trimmed();
    qInfo().noquote() << "tcpdump:" << summary;
    QVERIFY2(summary.contains(QStringLiteral("\n0 packets dropped by kernel")), qPrintable(summary));

    QFile file(m_capturePath);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray capture = file.readAll();
    qInfo().noquote() << QStringLiteral("capture: %1 bytes").arg(capture.size());
    QVERIFY2(capture.contains(kPlainMarker), "the capture missed the plain marker");
    QVERIFY2(!capture.contains(m_loginToken), "the login token crossed loopback in clear");
    QVERIFY2(!capture.contains(m_rtmToken), "the messaging token crossed loopback in clear");
    for (const QString &name : {kUserName, kStrangerName, kBotName})
        QVERIFY2(!capture.contains(name.toUtf8()), qPrintable(name + QStringLiteral(" crossed loopback in clear")));
}

int main(int argc, char *argv[])
{
    return runUnderXvfb<tst_TlsE2e>(argc, argv);
}

#include "tst_tls_e2e.moc"
