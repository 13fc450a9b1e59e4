// The client's RTS session against the real demo server: credentials over
// HTTP, the real engine logged in to the server's messaging, a request
// answered over it, and a rename stored by the server.

#include "demo_server_process.h"
#include "server_db.h"

#include "app/app_data_store.h"
#include "engine/rtc_engine_wrap.h"
#include "net/app_server.h"
#include "net/http_reply.h"
#include "session/session_base.h"

#include <zentra/rtc_video.h>

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <optional>

class tst_SessionIntegration : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_files = {m_dir.filePath("signing.key"), m_dir.filePath("demo.sqlite"), m_dir.filePath("blocklist.txt")};
        QVERIFY(DemoServerProcess::writeKeyFile(m_files.keyFile));
        QVERIFY(DemoServerProcess::writeBlocklist(m_files.blocklist, {"forbidden"}));
        QString why;
        QVERIFY2(m_server.start(m_files, &why), qPrintable(why));
        setServiceUrl(QStringLiteral("ws://127.0.0.1:%1").arg(m_server.servicePort()).toUtf8().constData());

        // Signed in as the login page would be.
        const QByteArray body = passwordFreeLoginEnvelope(QStringLiteral("Ada"));
        HttpReply *reply = HttpReply::post(nullptr, m_server.url("/merisk_demo/login"), body, "application/json");
        QJsonObject answer;
        bool done = false;
        connect(reply, &HttpReply::finished, this, [&](const HttpReply &r) {
            answer = QJsonDocument::fromJson(r.data()).object();
            done = true;
        });
        QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
        QCOMPARE(answer.value("code").toInt(), 200);
        const QJsonObject user = answer.value("response").toObject();
        m_userId = user.value("user_id").toString().toStdString();
        m_loginToken = user.value("login_token").toString().toStdString();
        QVERIFY(!m_userId.empty() && !m_loginToken.empty());
    }

    void cleanupTestCase()
    {
        if (m_session)
            m_session->logoutRts();
        m_session.reset();
        m_server.stop();
    }

    void bringUpReachesReady()
    {
        m_session.emplace(m_server.url("/merisk_demo/login"), 60000);
        m_session->setUserId(m_userId);
        m_session->setLoginToken(m_loginToken);
        int ready = 0;
        m_session->initRts("videocall", [&] { ++ready; });
        QTRY_COMPARE_WITH_TIMEOUT(ready, 1, 15000);
        QVERIFY(RtcEngineWrap::instance().engine());
        const RtsInfo info = AppDataStore::instance().rtsInfo();
        QVERIFY(!info.app_id.isEmpty() && !info.rtm_token.isEmpty());
    }

    void requestGetsItsReturn()
    {
        QVERIFY(m_session);
        const QJsonObject content{{"login_token", QString::fromStdString(m_loginToken)},
                                  {"user_id", QString::fromStdString(m_userId)}};
        // The app server logs in to the messaging service just after it
        // announces itself; a request in that moment is not delivered, so the
        // test asks again, a bounded number of times.
        // Shared, since a late answer to an earlier attempt may still come.
        auto answer = std::make_shared<QJsonObject>();
        for (int attempt = 0; attempt < 5 && answer->isEmpty(); ++attempt) {
            m_session->sendServerMessage("videocallClearUser", content,
                                         [answer](const QJsonObject &a) { *answer = a; }, false);
            if (QTest::qWaitFor([&] { return !answer->isEmpty(); }, 2000))
                break;
        }
        QCOMPARE(answer->value("message_type").toString(), QStringLiteral("return"));
        QCOMPARE(answer->value("code").toInt(), 200);

        // Someone else's id in the content is refused, and still answered.
        auto refused = std::make_shared<QJsonObject>();
        QJsonObject forged = content;
        forged.insert("user_id", QStringLiteral("someone-else"));
        m_session->sendServerMessage("videocallClearUser", forged,
                                     [refused](const QJsonObject &a) { *refused = a; }, false);
        QTRY_VERIFY_WITH_TIMEOUT(!refused->isEmpty(), 5000);
        QVERIFY(refused->value("code").toInt() != 200);
    }

    // Nagle's algorithm on any hop of user -> service -> app server and back
    // holds a small frame that follows another write until the peer's
    // delayed ACK, about 40 ms, on every request. A healthy round trip on
    // loopback takes well under a millisecond; the median of a few keeps a
    // busy machine's odd slow one from deciding.
    void answersDoNotWaitForDelayedAcks()
    {
        QVERIFY(m_session);
        const QJsonObject content{{"login_token", QString::fromStdString(m_loginToken)},
                                  {"user_id", QString::fromStdString(m_userId)}};
        QList<qint64> tripsMs;
        QStringList shown;
        for (int i = 0; i < 5; ++i) {
            // An event loop of its own ends the moment the answer is in;
            // QTRY_ and qWaitFor poll in steps as long as what is measured.
            QEventLoop loop;
            QTimer::singleShot(5000, &loop, &QEventLoop::quit);
            auto answered = std::make_shared<bool>(false);
            QElapsedTimer timer;
            timer.start();
            m_session->sendServerMessage("videocallClearUser", content,
                                         [answered, &loop](const QJsonObject &) {
                                             *answered = true;
                                             loop.quit();
                                         },
                                         false);
            loop.exec();
            QVERIFY(*answered);
            tripsMs << timer.elapsed();
            shown << QString::number(tripsMs.last());
        }
        std::sort(tripsMs.begin(), tripsMs.end());
        QVERIFY2(tripsMs.at(2) < 20, qPrintable(QStringLiteral("round trips (ms): %1").arg(shown.join(' '))));
    }

    void renameIsStoredByTheServer()
    {
        QVERIFY(m_session);
        QSignalSpy changed(&*m_session, &hux::SessionBase::sigUserNameChanged);
        auto code = std::make_shared<std::optional<int>>();
        m_session->changeUserName("Grace", [code](int c) { *code = c; });
        QTRY_VERIFY_WITH_TIMEOUT(code->has_value(), 10000);
        QCOMPARE(**code, 200);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(AppDataStore::instance().userName(), QByteArray("Grace"));
        const QueryResult stored = query(m_files.dbPath, "SELECT user_name FROM users WHERE user_id = ?",
                                         {QString::fromStdString(m_userId)});
        QVERIFY(stored.ok);
        QCOMPARE(stored.rows.value(0).value(0), QStringLiteral("Grace"));
    }

private:
    QTemporaryDir m_dir;
    DemoServerProcess::Files m_files;
    DemoServerProcess m_server{QStringLiteral(MERISK_SERVER_PATH)};
    std::optional<hux::SessionBase> m_session;
    std::string m_userId;
    std::string m_loginToken;
};

QTEST_MAIN(tst_SessionIntegration)
#include "tst_session_integration.moc"
