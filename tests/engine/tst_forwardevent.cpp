/*
 * Checks that work wrapped in a ForwardEvent and posted from another thread runs on the receiver's
 * thread, in posting order, once that thread delivers its events. The receiver offers its custom
 * events to dispatch and counts those it turns down. The cases also cover a receiver deleted
 * before delivery.
 */
#include "engine/forward_event.h"

#include <QCoreApplication>
#include <QObject>
#include <QPointer>
#include <QTest>
#include <QThread>

#include <memory>
#include <thread>

namespace {

// The smallest receiver there is: runs forwarded work and nothing else.
class Receiver : public QObject
{
public:
    int otherEvents = 0;

protected:
    void customEvent(QEvent *event) override
    {
        // False from dispatch means the event carried no forwarded work and is still the
        // receiver's own.
        if (!ForwardEvent::dispatch(event))
            ++otherEvents;
    }
};

} // namespace

class TestForwardEvent : public QObject
{
    Q_OBJECT
private slots:
    void isTheFirstUserType();
    void runsOnTheReceiversThreadInPostingOrder();
    void workForADeadReceiverIsDropped();
    void otherEventsAreLeftToTheReceiver();
};

void TestForwardEvent::isTheFirstUserType()
{
    QCOMPARE(int(ForwardEvent::kType), 1000);
    QCOMPARE(ForwardEvent([] {}).type(), QEvent::Type(1000));
}

void TestForwardEvent::runsOnTheReceiversThreadInPostingOrder()
{
    Receiver receiver;
    std::vector<int> order;
    std::vector<QThread *> threads;
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            QCoreApplication::postEvent(&receiver, new ForwardEvent([&, i] {
                order.push_back(i);
                threads.push_back(QThread::currentThread());
            }), 0);
        }
    });
    // Joining first lets order be read without a race and shows that posting alone ran nothing.
    poster.join();
    QVERIFY(order.empty());

    QCoreApplication::sendPostedEvents(&receiver);
    QCOMPARE(order, (std::vector<int>{0, 1, 2, 3, 4}));
    for (QThread *thread : threads)
        QCOMPARE(thread, receiver.thread());
}

void TestForwardEvent::workForADeadReceiverIsDropped()
{
    auto ran = std::make_shared<bool>(false);
    auto *receiver = new Receiver;
    QCoreApplication::postEvent(receiver, new ForwardEvent([ran] { *ran = true; }), 0);
    // Destroying a QObject removes its pending events; the shared flag outlives both, so it can
    // still be read.
    delete receiver;
    QCoreApplication::sendPostedEvents();
    QCoreApplication::processEvents();
    QVERIFY(!*ran);
}

void TestForwardEvent::otherEventsAreLeftToTheReceiver()
{
    Receiver receiver;
    // User + 1 is 1001, one past the forwarding type, so dispatch must turn it down.
    QCoreApplication::postEvent(&receiver, new QEvent(QEvent::Type(QEvent::User + 1)));
    QCoreApplication::sendPostedEvents(&receiver);
    QCOMPARE(receiver.otherEvents, 1);
}

QTEST_GUILESS_MAIN(TestForwardEvent)
#include "tst_forwardevent.moc"
