#include "app/app_data_store.h"

#include <QThread>
#include <QtTest>

class tst_AppData : public QObject
{
    Q_OBJECT

private slots:
    void emptyUntilWritten()
    {
        auto &store = AppDataStore::instance();
        QCOMPARE(store.loginToken(), QByteArray());
        QCOMPARE(store.userName(), QByteArray());
        QCOMPARE(store.userId(), QByteArray());
        QCOMPARE(store.bid(), QByteArray());
        const RtsInfo info = store.rtsInfo();
        QVERIFY(info.app_id.isEmpty() && info.rtm_token.isEmpty() && info.server_url.isEmpty()
                && info.server_signature.isEmpty());
        QVERIFY(store.sceneList().isEmpty());
    }

    void readersGetCopies()
    {
        auto &store = AppDataStore::instance();
        store.setRtsInfo({"app", "rtm", "url", "sig"});
        RtsInfo copy = store.rtsInfo();
        copy.rtm_token = "changed";
        QCOMPARE(store.rtsInfo().rtm_token, QByteArray("rtm"));
        QCOMPARE(store.rtsInfo().server_signature, QByteArray("sig"));

        QList<QByteArray> scenes = store.sceneList();
        scenes.append("videocall");
        QVERIFY(store.sceneList().isEmpty());
        store.setSceneList(scenes);
        QCOMPARE(store.sceneList(), QList<QByteArray>{"videocall"});
    }

    // Writers on two threads: every read sees one of the written values whole.
    void concurrentWritersNeverTearAValue()
    {
        auto &store = AppDataStore::instance();
        const QByteArray a(4096, 'a');
        const QByteArray b(4096, 'b');
        std::atomic<bool> torn{false};
        QThread *writer = QThread::create([&] {
            for (int i = 0; i < 2000; ++i)
                store.setUserName(i % 2 ? a : b);
        });
        writer->start();
        for (int i = 0; i < 2000; ++i) {
            const QByteArray seen = store.userName();
            if (!seen.isEmpty() && seen != a && seen != b)
                torn = true;
        }
        QVERIFY(writer->wait(10000));
        delete writer;
        QVERIFY(!torn);
    }
};

QTEST_GUILESS_MAIN(tst_AppData)
#include "tst_appdata.moc"
