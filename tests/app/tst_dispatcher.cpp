#include "app/callback_object.h"

#include <QPointer>
#include <QThread>
#include <QtTest>

class tst_Dispatcher : public QObject
{
    Q_OBJECT

private slots:
    void workFromAnotherThreadRunsOnGuiThreadInOrder()
    {
        auto *dispatcher = new hux::CallbackObject;
        QList<int> order;
        QList<QThread *> threads;
        QThread *poster = QThread::create([&] {
            for (int i = 0; i < 50; ++i)
                emit dispatcher->sigCallback([&order, &threads, i] {
                    order.append(i);
                    threads.append(QThread::currentThread());
                });
        });
        poster->start();
        QVERIFY(poster->wait(5000));
        delete poster;

        QTRY_COMPARE(order.size(), 50);
        for (int i = 0; i < 50; ++i)
            QCOMPARE(order.at(i), i);
        for (QThread *thread : threads)
            QCOMPARE(thread, QThread::currentThread());
        delete dispatcher;
    }

    void workPostedOnGuiThreadRunsAfterThePosterReturns()
    {
        hux::CallbackObject dispatcher;
        bool posterReturned = false;
        bool ranBeforeReturn = false;
        bool ran = false;
        auto poster = [&] {
            emit dispatcher.sigCallback([&] {
                ranBeforeReturn = !posterReturned;
                ran = true;
            });
            QVERIFY(!ran);
            posterReturned = true;
        };
        poster();
        QTRY_VERIFY(ran);
        QVERIFY(!ranBeforeReturn);
    }

    void emptyWorkIsIgnored()
    {
        hux::CallbackObject dispatcher;
        bool ranAfter = false;
        emit dispatcher.sigCallback(std::function<void(void)>());
        emit dispatcher.sigCallback([&] { ranAfter = true; });
        QTRY_VERIFY(ranAfter);
    }

    // The owner releases the dispatcher in its destructor; work that was
    // still queued refers to that owner and must never run.
    void queuedWorkIsDroppedOnRelease()
    {
        auto *dispatcher = new hux::CallbackObject;
        QPointer<hux::CallbackObject> guard(dispatcher);
        int runs = 0;
        emit dispatcher->sigCallback([&] { ++runs; });
        emit dispatcher->sigCallback([&] { ++runs; });
        dispatcher->deleteLater();
        QTRY_VERIFY(guard.isNull());
        QCoreApplication::processEvents();
        QCOMPARE(runs, 0);
    }
};

QTEST_GUILESS_MAIN(tst_Dispatcher)
#include "tst_dispatcher.moc"
