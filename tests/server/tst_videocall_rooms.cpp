// Room membership, sharing, reconnect answers and the time limit, driven by
// a clock the test moves.

#include "server/app_server/room_store.h"
#include "server/app_server/videocall_rooms.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using merisk::VideoCallRooms;
namespace Code = merisk::VideoCallCode;

namespace {

// The default room for most scenarios; run() uses it for every verb that names a room.
const QString kRoom = QStringLiteral("call_123");
// 1,200,000 ms. Time steps in the tests are written relative to this value, so the boundaries move
// with it.
constexpr qint64 kLimitMs = 20 * 60 * 1000;

// Pads the number to two digits so that ids keep one length up to 99: user(5) gives 1000000005 and
// user(13) gives 1000000013.
QString user(int i)
{
    return QStringLiteral("10000000%1").arg(i, 2, 10, QLatin1Char('0'));
}

} // namespace

// Each test drives a fresh set of rooms made by init. Time stands still until a test or an
// "elapse" step adds to m_now, so limits can be hit to the millisecond. Simple scenarios are
// written as step strings and played by run(); the others call the rooms directly.
class TestVideoCallRooms : public QObject {
    Q_OBJECT

private:
    // The clock lambda reads this through the captured this pointer, so adding to it moves time
    // for the rooms at once.
    qint64 m_now = 0;
    std::unique_ptr<VideoCallRooms> m_rooms;

    // One step of a scenario: "<verb> <user letter>", with the room kRoom.
    int run(const QString &step)
    {
        // value() yields an empty string for a missing part, which lets "expire" stand without an
        // argument.
        const QStringList parts = step.split(QLatin1Char(' '));
        const QString verb = parts.value(0);
        const QString who = QStringLiteral("user_") + parts.value(1);
        if (verb == QLatin1String("join"))
            return m_rooms->join(who, kRoom).code;
        if (verb == QLatin1String("leave"))
            return m_rooms->leave(who, kRoom);
        if (verb == QLatin1String("clear")) {
            m_rooms->clearUser(who);
            return Code::Ok;
        }
        if (verb == QLatin1String("share"))
            return m_rooms->startShare(who, kRoom);
        if (verb == QLatin1String("unshare"))
            return m_rooms->endShare(who, kRoom);
        if (verb == QLatin1String("reconnect"))
            return m_rooms->reconnect(who, kRoom);
        // Moves the clock and nothing else. No sweep follows, so a room can be past its limit
        // while the rooms have not yet been asked about it.
        if (verb == QLatin1String("elapse")) {
            m_now += parts.value(1).toLongLong();
            return Code::Ok;
        }
        // The list of closed rooms is dropped here; tests that care about it call closeExpired
        // themselves.
        if (verb == QLatin1String("expire")) {
            m_rooms->closeExpired();
            return Code::Ok;
        }
        // qFatal ends the program, so a misspelt verb cannot pass as a step that did nothing.
        qFatal("unknown step %s", qPrintable(step));
        return -1;
    }

    // Plays the steps in order and stops at the first unexpected code. A failed check returns from
    // this helper, not from the test that called it, so the caller's later checks still run.
    void runSteps(const QStringList &steps, const QList<int> &codes)
    {
        // Guards the loop below, which indexes codes by the position of the step.
        QCOMPARE(steps.size(), codes.size());
        for (int i = 0; i < steps.size(); ++i)
            QVERIFY2(run(steps[i]) == codes[i],
                qPrintable(QStringLiteral("step %1 (%2) should give %3").arg(i).arg(steps[i]).arg(codes[i])));
    }

private slots:
    // QTest calls this before every data row, so no room, sharer or elapsed time carries over from
    // one row to the next.
    void init()
    {
        m_now = 5000000;
        VideoCallRooms::Limits limits;
        limits.timeLimitMs = kLimitMs;
        // Closed rooms are remembered for 12,000,000 ms, long enough that scenarios passing the
        // limit once still find the memory in place.
        limits.closedMemoryMs = 10 * kLimitMs;
        // The rooms keep the function, not a number, and so see every later change of m_now. No
        // store is given here, unlike in carriesOnFromTheDatabase.
        m_rooms = std::make_unique<VideoCallRooms>(limits, [this] { return m_now; });
    }

    // The rule the rows spell out is the lower-case prefix call_ followed by 1 to 18 digits and
    // nothing else.
    void roomIdRule_data()
    {
        QTest::addColumn<QString>("roomId");
        QTest::addColumn<bool>("valid");

        QTest::newRow("one digit") << "call_7" << true;
        QTest::newRow("18 digits") << "call_123456789012345678" << true;
        QTest::newRow("leading zeros kept") << "call_0123" << true;
        // Digits of other scripts count as long as each is a single UTF-16 unit, so a check for 0
        // to 9 alone would fail this row and the next.
        QTest::newRow("Arabic-Indic digits") << QStringLiteral(u"call_\u0661\u0662\u0663") << true;
        QTest::newRow("full-width digits") << QStringLiteral(u"call_\uFF11\uFF12") << true;
        QTest::newRow("19 digits") << "call_1234567890123456789" << false;
        QTest::newRow("no digits") << "call_" << false;
        QTest::newRow("letter among digits") << "call_12a" << false;
        QTest::newRow("space") << "call_1 2" << false;
        QTest::newRow("sign") << "call_-12" << false;
        QTest::newRow("no prefix") << "123" << false;
        QTest::newRow("prefix in capitals") << "CALL_123" << false;
        QTest::newRow("other prefix") << "room_123" << false;
        QTest::newRow("digits before the prefix") << "1call_1" << false;
        // A digit outside the BMP is two UTF-16 units, neither a digit: the
        // client's field refuses it too.
        QTest::newRow("mathematical digit (surrogate pair)") << QStringLiteral(u"call_\U0001D7CE") << false;
        QTest::newRow("empty") << "" << false;
    }
    void roomIdRule()
    {
        QFETCH(QString, roomId);
        QFETCH(bool, valid);
        QCOMPARE(merisk::isValidCallRoomId(roomId), valid);
        QCOMPARE(m_rooms->join(user(1), roomId).code, valid ? Code::Ok : Code::BadRequest);
        // A refused join must not leave an open room behind under the bad id.
        QCOMPARE(m_rooms->isOpen(roomId), valid);
        // A braced list is evaluated from left to right, so leave empties the room before the
        // other three calls. With a valid id they may then report a missing room, which is why the
        // loop only rules out BadRequest.
        for (int code : {m_rooms->leave(user(1), roomId), m_rooms->startShare(user(1), roomId),
                 m_rooms->endShare(user(1), roomId), m_rooms->reconnect(user(1), roomId)}) {
            if (valid)
                QVERIFY(code != Code::BadRequest);
            else
                QCOMPARE(code, Code::BadRequest);
        }
    }

    // A row holds one or more steps separated by semicolons, played after twelve users have filled
    // the room.
    void capacity_data()
    {
        QTest::addColumn<QString>("thirteenthStep");
        QTest::addColumn<int>("code");
        QTest::addColumn<int>("membersAfter");

        QTest::newRow("13th user refused") << "join 13" << int(Code::RoomFull) << 12;
        QTest::newRow("a member joining again takes no second seat") << "join 05" << int(Code::Ok) << 12;
        QTest::newRow("a seat freed by leaving") << "leave 05;join 13" << int(Code::Ok) << 12;
        QTest::newRow("a seat freed by clearing the user") << "clear 05;join 13" << int(Code::Ok) << 12;
        // The verb "other" seats the user in call_999, which has to release the place in the full
        // room.
        QTest::newRow("leaving for another room frees the seat") << "other 05;join 13" << int(Code::Ok) << 12;
    }
    void capacity()
    {
        QFETCH(QString, thirteenthStep);
        QFETCH(int, code);
        QFETCH(int, membersAfter);
        for (int i = 1; i <= 12; ++i)
            QCOMPARE(m_rooms->join(user(i), kRoom).code, Code::Ok);
        QCOMPARE(m_rooms->members(kRoom).size(), 12);

        // Keeps the code of the latest join or leave. "clear" and "other" do not touch it, so in
        // "clear 05;join 13" the compared code is that of the join.
        int last = 0;
        for (const QString &step : thirteenthStep.split(QLatin1Char(';'))) {
            const QString verb = step.section(QLatin1Char(' '), 0, 0);
            const QString who = user(step.section(QLatin1Char(' '), 1, 1).toInt());
            if (verb == QLatin1String("join"))
                last = m_rooms->join(who, kRoom).code;
            else if (verb == QLatin1String("leave"))
                last = m_rooms->leave(who, kRoom);
            else if (verb == QLatin1String("clear"))
                m_rooms->clearUser(who);
            else if (verb == QLatin1String("other"))
                QCOMPARE(m_rooms->join(who, QStringLiteral("call_999")).code, Code::Ok);
        }
        QCOMPARE(last, code);
        QCOMPARE(m_rooms->members(kRoom).size(), membersAfter);
        // The rejoin row ends with Ok although user 13 takes no part in it, hence the second
        // condition on the step text.
        QCOMPARE(m_rooms->members(kRoom).contains(user(13)), code == Code::Ok && thirteenthStep.contains("13"));
    }

    // A move has to find a free seat before it gives up the old one. Releasing first would leave
    // user 99 in no room at all after the refusal.
    void refusedJoinKeepsTheOldSeat()
    {
        QCOMPARE(m_rooms->join(user(99), QStringLiteral("call_1")).code, Code::Ok);
        for (int i = 1; i <= 12; ++i)
            QCOMPARE(m_rooms->join(user(i), kRoom).code, Code::Ok);
        QCOMPARE(m_rooms->join(user(99), kRoom).code, Code::RoomFull);
        QCOMPARE(m_rooms->members(QStringLiteral("call_1")), QStringList{user(99)});
    }

    // Ages are reported in whole seconds, rounded down: 61,900 ms gives 61, and one millisecond
    // before the limit gives 1199.
    void duration_data()
    {
        QTest::addColumn<qint64>("elapsedMs");
        QTest::addColumn<qint64>("seconds");

        QTest::newRow("at once") << qint64(0) << qint64(0);
        QTest::newRow("just under a second") << qint64(999) << qint64(0);
        QTest::newRow("one second") << qint64(1000) << qint64(1);
        QTest::newRow("61.9 s") << qint64(61900) << qint64(61);
        QTest::newRow("last moment before the limit") << kLimitMs - 1 << (kLimitMs - 1) / 1000;
    }
    void duration()
    {
        QFETCH(qint64, elapsedMs);
        QFETCH(qint64, seconds);
        const VideoCallRooms::JoinResult first = m_rooms->join(user(1), kRoom);
        QCOMPARE(first.code, Code::Ok);
        QCOMPARE(first.durationSecs, qint64(0));
        m_now += elapsedMs;
        // The room's age, not the time since this user came.
        const VideoCallRooms::JoinResult second = m_rooms->join(user(2), kRoom);
        QCOMPARE(second.code, Code::Ok);
        QCOMPARE(second.durationSecs, seconds);
        // Joining again as a member reports the room's age and does not restart it.
        QCOMPARE(m_rooms->join(user(1), kRoom).durationSecs, seconds);
    }

    // When the last member leaves, the room goes and its start time with it. The next join
    // therefore reports 0 seconds, not 31.
    void emptiedRoomStartsAfresh()
    {
        m_rooms->join(user(1), kRoom);
        m_now += 30000;
        QCOMPARE(m_rooms->leave(user(1), kRoom), Code::Ok);
        QVERIFY(!m_rooms->isOpen(kRoom));
        // An empty optional means that no room is waiting to close, so the owner needs no timer.
        QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>());
        m_now += 1000;
        QCOMPARE(m_rooms->join(user(2), kRoom).durationSecs, qint64(0));
        // The new room gets the full limit, with nothing deducted for the earlier 30 seconds.
        QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>(kLimitMs));
    }

    // Expected codes are listed one per step, where 200 is the value of Code::Ok. The last column
    // is the letter of the user who holds the screen at the end, or empty for nobody.
    void sharing_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QList<int>>("codes");
        QTest::addColumn<QString>("sharer");

        const QStringList both{"join A", "join B"};
        QTest::newRow("first to ask") << both + QStringList{"share A"} << QList<int>{200, 200, 200} << "A";
        QTest::newRow("the sharer asking again")
            << both + QStringList{"share A", "share A"} << QList<int>{200, 200, 200, 200} << "A";
        QTest::newRow("another member refused")
            << both + QStringList{"share A", "share B"} << QList<int>{200, 200, 200, int(Code::ShareTaken)} << "A";
        QTest::newRow("free again after the sharer ends")
            << both + QStringList{"share A", "unshare A", "share B"} << QList<int>{200, 200, 200, 200, 200} << "B";
        // B's attempt to end the share answers 200 but changes nothing; the following request by B
        // shows that A still holds the screen.
        QTest::newRow("only the sharer can end it")
            << both + QStringList{"share A", "unshare B", "share B"}
            << QList<int>{200, 200, 200, 200, int(Code::ShareTaken)} << "A";
        QTest::newRow("leaving frees the screen")
            << both + QStringList{"share A", "leave A", "share B"} << QList<int>{200, 200, 200, 200, 200} << "B";
        QTest::newRow("clearing the sharer frees the screen")
            << both + QStringList{"share A", "clear A", "share B"} << QList<int>{200, 200, 200, 200, 200} << "B";
        QTest::newRow("not a member") << QStringList{"join A", "share C"} << QList<int>{200, int(Code::NotInRoom)}
                                      << "";
        QTest::newRow("unknown room") << QStringList{"share A"} << QList<int>{int(Code::NoSuchRoom)} << "";
        // Nothing sweeps the room here. The share request itself has to notice that the limit has
        // been reached.
        QTest::newRow("closed room")
            << QStringList{"join A", QStringLiteral("elapse %1").arg(kLimitMs), "share A"}
            << QList<int>{200, 200, int(Code::RoomClosed)} << "";
    }
    void sharing()
    {
        QFETCH(QStringList, steps);
        QFETCH(QList<int>, codes);
        QFETCH(QString, sharer);
        runSteps(steps, codes);
        // The letters become ids through the same user_ prefix that run() adds. Empty and null
        // strings compare equal in Qt, so an empty column matches a room without a sharer.
        QCOMPARE(m_rooms->sharer(kRoom), sharer.isEmpty() ? QString() : QStringLiteral("user_") + sharer);
    }

    // Separates three refusals: NotInRoom while the room is open without A, RoomClosed after the
    // time limit, and NoSuchRoom when nothing is remembered.
    void reconnect_data()
    {
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<int>("code");

        const QString limit = QStringLiteral("elapse %1").arg(kLimitMs);
        QTest::newRow("member") << QStringList{"join A", "join B"} << int(Code::Ok);
        QTest::newRow("member near the limit")
            << QStringList{"join A", QStringLiteral("elapse %1").arg(kLimitMs - 1)} << int(Code::Ok);
        // B stays behind to keep the room open. In the row "emptied and forgotten" A is alone, so
        // the same departure removes the room and the answer becomes NoSuchRoom.
        QTest::newRow("left the room") << QStringList{"join B", "join A", "leave A"} << int(Code::NotInRoom);
        QTest::newRow("cleared") << QStringList{"join B", "join A", "clear A"} << int(Code::NotInRoom);
        QTest::newRow("never a member") << QStringList{"join B"} << int(Code::NotInRoom);
        QTest::newRow("closed, swept") << QStringList{"join A", limit, "expire"} << int(Code::RoomClosed);
        // The answer depends on the clock, not on whether the sweep has already run.
        QTest::newRow("closed, not swept yet") << QStringList{"join A", limit} << int(Code::RoomClosed);
        QTest::newRow("unknown room") << QStringList{} << int(Code::NoSuchRoom);
        QTest::newRow("emptied and forgotten") << QStringList{"join A", "leave A"} << int(Code::NoSuchRoom);
        // B's join opens a new room under the old id, and that replaces the memory of the closed
        // one. A has no seat in it and is told so, instead of hearing that the room closed.
        QTest::newRow("reopened after closing, old member")
            << QStringList{"join A", limit, "expire", "join B"} << int(Code::NotInRoom);
        // Once the reopened room empties, the earlier closing does not come back into view.
        QTest::newRow("reopened after closing, then emptied")
            << QStringList{"join A", limit, "expire", "join B", "leave B"} << int(Code::NoSuchRoom);
    }
    void reconnect()
    {
        QFETCH(QStringList, steps);
        QFETCH(int, code);
        // Codes of the preparing steps are not checked here; the final reconnect is what the row
        // is about.
        for (const QString &step : steps)
            run(step);
        QCOMPARE(run(QStringLiteral("reconnect A")), code);
    }

    // The memory includes its last moment. The room closes at 6,200,000 and is still reported as
    // closed at 18,200,000, then is unknown one millisecond later.
    void closedRoomIsForgottenAfterAWhile()
    {
        m_rooms->join(user(1), kRoom);
        m_now += kLimitMs;
        QCOMPARE(m_rooms->closeExpired().size(), size_t(1));
        m_now += 10 * kLimitMs;
        QCOMPARE(m_rooms->reconnect(user(1), kRoom), Code::RoomClosed);
        m_now += 1;
        QCOMPARE(m_rooms->reconnect(user(1), kRoom), Code::NoSuchRoom);
    }

    void closesAtTheLimitWithEveryMember_data()
    {
        QTest::addColumn<bool>("sweptByTimer");
        QTest::newRow("by the owner's timer") << true;
        // A request that arrives first closes the room itself; the notice
        // still goes out at the next sweep.
        QTest::newRow("noticed by a later request") << false;
    }
    void closesAtTheLimitWithEveryMember()
    {
        QFETCH(bool, sweptByTimer);
        // Joined out of numerical order, so the list reported at closing shows whether join order
        // is kept or the ids get sorted.
        const QStringList members{user(3), user(1), user(2)};
        for (const QString &m : members)
            m_rooms->join(m, kRoom);
        // The second room starts 20 seconds later, so that one sweep at the first room's limit
        // must leave it alone.
        m_now += 20000;
        m_rooms->join(user(7), QStringLiteral("call_2"));

        // Brings the first room to an age of 1,199,999 ms, where a sweep still closes nothing and
        // 1 ms remains.
        m_now += kLimitMs - 20000 - 1;
        QVERIFY(m_rooms->closeExpired().empty());
        QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>(1));
        QVERIFY(m_rooms->isOpen(kRoom));

        m_now += 1;
        if (!sweptByTimer) {
            // The late join retires the expired room and opens a new one under the same id, hence
            // an age of 0.
            QCOMPARE(m_rooms->join(user(4), kRoom).durationSecs, qint64(0));
            // Zero asks the owner to sweep at once, because the notice about the old room is still
            // waiting even though the new one has its whole limit ahead.
            QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>(0));
        }
        const std::vector<VideoCallRooms::ClosedRoom> closed = m_rooms->closeExpired();
        QCOMPARE(closed.size(), size_t(1));
        QCOMPARE(closed[0].roomId, kRoom);
        // User 4 belongs to the new room and must not appear among the members of the one that
        // closed.
        QCOMPARE(closed[0].members, members);
        // A closing is reported a single time; the notice is gone once it has been handed over.
        QVERIFY(m_rooms->closeExpired().empty());

        // The other room keeps its own limit.
        QVERIFY(m_rooms->isOpen(QStringLiteral("call_2")));
        // The second room is the next to close in both rows. Where user 4 reopened the first, that
        // one has 1,200,000 ms left and does not shorten the wait.
        QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>(20000));
        // After a timer sweep the closing is remembered. After the late join the id names an open
        // room in which the old members have no seats.
        for (const QString &m : members)
            QCOMPARE(m_rooms->reconnect(m, kRoom), sweptByTimer ? Code::RoomClosed : Code::NotInRoom);
        QCOMPARE(m_rooms->isOpen(kRoom), !sweptByTimer);
    }

    void roomsCloseOldestFirst()
    {
        m_rooms->join(user(2), QStringLiteral("call_9"));
        m_now += 10;
        m_rooms->join(user(1), QStringLiteral("call_1"));
        // Both rooms are now due, call_9 by 10 ms more than call_1. The ids run against the order
        // of opening, so sorting by name would give the wrong result.
        m_now += kLimitMs;
        const std::vector<VideoCallRooms::ClosedRoom> closed = m_rooms->closeExpired();
        QCOMPARE(closed.size(), size_t(2));
        QCOMPARE(closed[0].roomId, QStringLiteral("call_9"));
        QCOMPARE(closed[0].members, QStringList{user(2)});
        QCOMPARE(closed[1].roomId, QStringLiteral("call_1"));
        QCOMPARE(closed[1].members, QStringList{user(1)});
        // A closed room that is still remembered does not count as a room.
        QCOMPARE(m_rooms->roomCount(), 0);
        QCOMPARE(m_rooms->msUntilNextClose(), std::optional<qint64>());
    }

    void oneRoomPerUser()
    {
        m_rooms->join(user(1), QStringLiteral("call_1"));
        m_rooms->join(user(2), QStringLiteral("call_1"));
        // The user moves while sharing, so the move must free the old room's screen along with the
        // seat.
        m_rooms->startShare(user(1), QStringLiteral("call_1"));
        QCOMPARE(m_rooms->join(user(1), QStringLiteral("call_2")).code, Code::Ok);
        QCOMPARE(m_rooms->members(QStringLiteral("call_1")), QStringList{user(2)});
        QCOMPARE(m_rooms->sharer(QStringLiteral("call_1")), QString());
        QCOMPARE(m_rooms->members(QStringLiteral("call_2")), QStringList{user(1)});
    }

    // What the engine service is told, in order: a move to another room
    // gives the old seat back first only once the new one is there.
    void seatChangesInOrder()
    {
        using Kind = merisk::VideoCallSeatChange::Kind;
        using Change = merisk::VideoCallSeatChange;
        m_rooms->join(user(1), QStringLiteral("call_1"));
        m_rooms->join(user(1), QStringLiteral("call_1")); // no second seat
        m_rooms->join(user(2), QStringLiteral("call_1"));
        m_rooms->join(user(1), QStringLiteral("call_2"));
        m_rooms->leave(user(3), QStringLiteral("call_1")); // not there: nothing
        // User 2 was the last one in call_1. Emptying a room yields just the Unseated entry, with
        // no Closed entry for call_1 in the expected list.
        m_rooms->clearUser(user(2));
        m_now += kLimitMs;
        m_rooms->closeExpired();
        // In a move, the Unseated entry for the old room comes directly before the Seated entry
        // for the new one. A room reaching its limit gives one Closed entry with an empty user,
        // and no Unseated entry for the member still inside.
        const std::vector<Change> expected{{Kind::Seated, "call_1", user(1)}, {Kind::Seated, "call_1", user(2)},
            {Kind::Unseated, "call_1", user(1)}, {Kind::Seated, "call_2", user(1)},
            {Kind::Unseated, "call_1", user(2)}, {Kind::Closed, "call_2", QString()}};
        QVERIFY(m_rooms->takeSeatChanges() == expected);
        // Taking the changes empties the queue, so each one is delivered once.
        QVERIFY(m_rooms->takeSeatChanges().empty());
    }

    // A second set of rooms on the same database carries on where the first
    // stopped: members in their order, the sharer, the start time, closed
    // rooms; a room whose limit passed while nobody ran closes at once.
    void carriesOnFromTheDatabase()
    {
        // The database lives in a directory that is deleted when the test ends. This test makes
        // its own rooms and leaves m_rooms alone, but shares the clock m_now.
        QTemporaryDir dir;
        const QString path = dir.filePath("rooms.sqlite");
        QString error;
        auto store = std::make_unique<merisk::RoomStore>();
        QVERIFY2(store->open(path, &error), qPrintable(error));
        VideoCallRooms::Limits limits;
        limits.timeLimitMs = kLimitMs;
        limits.closedMemoryMs = 10 * kLimitMs;
        // The rooms receive a bare pointer to the store. Declaring the store first means it is
        // destroyed after them.
        auto rooms = std::make_unique<VideoCallRooms>(limits, [this] { return m_now; }, store.get());
        auto reopen = [&] {
            // The rooms go before the store is replaced, since they hold a pointer to the old one.
            rooms.reset();
            store = std::make_unique<merisk::RoomStore>();
            QVERIFY2(store->open(path, &error), qPrintable(error));
            rooms = std::make_unique<VideoCallRooms>(limits, [this] { return m_now; }, store.get());
        };
        rooms->join(user(5), QStringLiteral("call_5"));
        // Half a limit, 600,000 ms, separates call_5 from the other two rooms. After another half
        // call_5 is due, while the others are at half their time.
        m_now += kLimitMs / 2;
        rooms->join(user(3), kRoom);
        rooms->join(user(1), kRoom);
        rooms->join(user(2), kRoom);
        rooms->startShare(user(1), kRoom);
        // The first to join leaves again, so the order kept in the database has to be that of the
        // remaining members.
        rooms->leave(user(3), kRoom);
        rooms->join(user(6), QStringLiteral("call_6"));
        m_now += kLimitMs / 2;
        QCOMPARE(rooms->closeExpired().size(), size_t(1)); // call_5
        m_now += 60000;

        reopen();
        // The list is in parentheses because the commas inside the braces would otherwise split
        // the macro's arguments.
        QCOMPARE(rooms->members(kRoom), (QStringList{user(1), user(2)}));
        QCOMPARE(rooms->sharer(kRoom), user(1));
        QCOMPARE(rooms->startShare(user(2), kRoom), Code::ShareTaken);
        // The closing happened 60,000 ms ago, well within the memory period, and has to be known
        // to the new object.
        QCOMPARE(rooms->reconnect(user(5), QStringLiteral("call_5")), Code::RoomClosed);
        // The saved start time counts, not the moment of loading: 600,000 plus 60,000 ms gives 660
        // seconds.
        QCOMPARE(rooms->join(user(4), QStringLiteral("call_6")).durationSecs, (kLimitMs / 2 + 60000) / 1000);
        // The first object's changes were not taken before it was destroyed, and they do not
        // reappear here either.
        QVERIFY(rooms->takeSeatChanges().size() == 1); // user(4)'s seat; loading changes nothing

        // Down while the rooms reached their limit: they close at once.
        m_now += kLimitMs / 2;
        reopen();
        // Both rooms are 1,260,000 ms old, 60,000 past the limit, and the first sweep after
        // loading has to report them with their members.
        const auto closed = rooms->closeExpired();
        QCOMPARE(closed.size(), size_t(2));
        // The two rooms opened at the same moment, so the test relies on no order between them and
        // picks the expected members by room id.
        for (const auto &room : closed)
            QCOMPARE(room.members, room.roomId == kRoom ? (QStringList{user(1), user(2)}) : (QStringList{user(6), user(4)}));
        // Loading once more shows that the closing itself was written to the database, not merely
        // held in memory.
        reopen();
        QCOMPARE(rooms->reconnect(user(1), kRoom), Code::RoomClosed);
        QCOMPARE(rooms->roomCount(), 0);
    }
};

// Creates a QCoreApplication but no GUI, so the tests run without a display.
QTEST_GUILESS_MAIN(TestVideoCallRooms)
#include "tst_videocall_rooms.moc"
