// Calls on bad links: two engines (this process and zentra_peer) through a
// Janus of the test's own, with nftables dropping or throttling UDP inside
// the network namespace the test runs in (scripts/netns-run). The picture
// must keep moving and the sound keep coming at a tenth lost both ways,
// and the sender must fit a narrow link and recover when it widens.

#include "zentra_test_support.h"

#include "media_backend.h"
#include "server/engine_service/engine_service.h"
#include "zentra/rtc_video.h"
#include "zentra/testing.h"

#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

#include "x_test_support.h"

using namespace zentra_test;

namespace {

// Still bars: between two looks only the clock changes.
const char *const kStillPicture = R"({"stats_interval_ms": 500, "canvas_poll_ms": 100, "audio_frame_ms": 50,
    "generated_motion": false})";
// Moving bars: an encoder with something to spend its rate on.
const char *const kMovingPicture = R"({"stats_interval_ms": 500, "canvas_poll_ms": 100, "audio_frame_ms": 50,
    "generated_motion": true})";

QJsonObject localReport()
{
    std::string buffer(1 << 16, '\0');
    const int n = getMediaQualityReport(&buffer[0], static_cast<int>(buffer.size()));
    return QJsonDocument::fromJson(QByteArray(buffer.c_str(), std::max(0, n))).object();
}

QJsonObject entryOf(const QJsonObject &report, const char *side, const QString &uid = QString())
{
    for (const QJsonValue &v : report.value(QLatin1String(side)).toArray()) {
        const QJsonObject o = v.toObject();
        if (o["index"].toInt() == 0 && (uid.isEmpty() || o["uid"].toString() == uid))
            return o;
    }
    return QJsonObject();
}

// UDP rules in a table of the test's own, in the namespace of its own.
class Firewall
{
public:
    Firewall()
        : m_nft(QStandardPaths::findExecutable(QStringLiteral("nft")))
        , m_table(QStringLiteral("merisk_quality_%1").arg(QCoreApplication::applicationPid()))
    {
    }
    ~Firewall() { clear(); }
    bool available() const { return !m_nft.isEmpty(); }
    bool set(const QString &rule)
    {
        clear();
        m_on = run(QStringLiteral("add table inet %1").arg(m_table))
            && run(QStringLiteral("add chain inet %1 in { type filter hook input priority 0 ; }").arg(m_table))
            && run(QStringLiteral("add rule inet %1 in meta l4proto udp %2").arg(m_table, rule));
        return m_on;
    }
    void clear()
    {
        if (m_on)
            run(QStringLiteral("delete table inet %1").arg(m_table));
        m_on = false;
    }

private:
    bool run(const QString &command) { return QProcess::execute(m_nft, {command}) == 0; }
    QString m_nft;
    QString m_table;
    bool m_on = false;
};

// Every UDP packet held a few milliseconds on its way out (the kernel here
// has no netem), so that the link has a round trip as any real one has:
// Janus keeps what it sends a subscription for resending only once it has
// measured a round trip of a millisecond or more, which loopback never is.
class LinkDelay
{
public:
    ~LinkDelay() { stop(); }
    bool start(int delayMs, QString *why)
    {
#ifdef LINK_DELAY_PATH
        const QString iptables =
            QStandardPaths::findExecutable(QStringLiteral("iptables"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
        if (iptables.isEmpty()) {
            *why = QStringLiteral("no iptables to queue packets with");
            return false;
        }
        m_process.setProgram(QStringLiteral(LINK_DELAY_PATH));
        m_process.setArguments({QString::number(kQueue), QString::number(delayMs)});
        m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_process.start();
        QElapsedTimer t;
        t.start();
        while (!m_process.canReadLine() && t.elapsed() < 5000 && m_process.state() != QProcess::NotRunning)
            m_process.waitForReadyRead(100);
        if (m_process.readLine().trimmed() != "ready") {
            *why = QStringLiteral("the packet delay did not start");
            stop();
            return false;
        }
        m_rule = QStringList{QStringLiteral("OUTPUT"), QStringLiteral("-p"), QStringLiteral("udp"), QStringLiteral("-j"),
                  QStringLiteral("NFQUEUE"), QStringLiteral("--queue-num"), QString::number(kQueue),
                  QStringLiteral("--queue-bypass")};
        if (QProcess::execute(iptables, QStringList{QStringLiteral("-w"), QStringLiteral("-A")} + m_rule) != 0) {
            m_rule.clear();
            *why = QStringLiteral("iptables cannot queue packets here");
            stop();
            return false;
        }
        m_iptables = iptables;
        return true;
#else
        Q_UNUSED(delayMs);
        *why = QStringLiteral("built without libnetfilter_queue: no packet delay");
        return false;
#endif
    }
    void stop()
    {
        if (!m_rule.isEmpty())
            QProcess::execute(m_iptables, QStringList{QStringLiteral("-w"), QStringLiteral("-D")} + m_rule);
        m_rule.clear();
        if (m_process.state() != QProcess::NotRunning) {
            m_process.terminate();
            if (!m_process.waitForFinished(3000))
                m_process.kill();
            m_process.waitForFinished(1000);
        }
    }

private:
    static constexpr int kQueue = 7;
    QProcess m_process;
    QString m_iptables;
    QStringList m_rule;
};

} // namespace

class TestZentraQuality : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void lossyLinkKeepsPictureAndSound();
    void narrowLinkLowersTheRate();

private:
    void startCall(const QString &roomId, const char *parameters);
    QJsonObject bobReport();

    std::unique_ptr<TestDisplay> m_x;
    LinkDelay m_delay;
    QTemporaryDir m_dir;
    std::unique_ptr<MediaServerProcess> m_mediaServer;
    std::unique_ptr<merisk::EngineService> m_service;
    QString m_serviceUrl;

    std::unique_ptr<Recorder> m_recorder;
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;
    std::unique_ptr<PeerProcess> m_bob;
    QString m_roomId;
    unsigned long m_aliceSeesBob = 0;
    unsigned long m_bobSeesAlice = 0;
    int m_seq = 0;
};

void TestZentraQuality::initTestCase()
{
    if (!qEnvironmentVariableIsSet("MERISK_NETNS"))
        QSKIP("gathers ICE candidates and changes the firewall: runs inside scripts/netns-run");
    if (!Firewall().available())
        QSKIP("no nft to drop packets with");
    QString why;
    // 5 ms each way: a link across town.
    if (!m_delay.start(5, &why))
        QSKIP(qPrintable(why));
    m_x = std::make_unique<TestDisplay>();
    if (!m_x->start(&why))
        QSKIP(qPrintable(why));
    QVERIFY(m_dir.isValid());
    QVERIFY2(startMediaBackend(m_dir.path(), m_mediaServer, m_service, m_serviceUrl, &why), qPrintable(why));
}

void TestZentraQuality::cleanupTestCase()
{
    m_service.reset();
    m_mediaServer.reset();
    m_x.reset();
    m_delay.stop();
}

void TestZentraQuality::init()
{
    m_recorder = std::make_unique<Recorder>();
    setServiceUrl(m_serviceUrl.toUtf8().constData());
}

void TestZentraQuality::cleanup()
{
    endCall(m_bob, m_room, m_engine, *m_recorder);
    for (unsigned long *w : {&m_aliceSeesBob, &m_bobSeesAlice}) {
        if (*w)
            m_x->destroyWindow(*w);
        *w = 0;
    }
}

void TestZentraQuality::startCall(const QString &roomId, const char *parameters)
{
    m_roomId = roomId;
    m_aliceSeesBob = m_x->makeWindow(0, 0, 640, 480, "alice sees bob");
    m_bobSeesAlice = m_x->makeWindow(640, 0, 640, 480, "bob sees alice");
    m_engine = createRTCVideo(appId(), m_recorder.get(), parameters);
    QVERIFY(m_engine);
    m_engine->startAudioCapture();
    m_engine->startVideoCapture();
    m_room = joinRoomAs(m_engine, m_recorder.get(), roomId, QStringLiteral("alice"), QStringLiteral("Alice"));
    QVERIFY(m_recorder->waitFor("onRoomStateChanged", [](const QJsonObject &o) { return o["state"].toInt() == 0; },
                                5000));
    m_bob = std::make_unique<PeerProcess>();
    QVERIFY(m_bob->start(m_serviceUrl, QString::fromLatin1(parameters)));
    m_bob->send({{"cmd", "capture"}, {"audio", true}, {"video", true}});
    m_bob->send({{"cmd", "remote_canvas"},
                 {"room", roomId},
                 {"uid", "alice"},
                 {"index", 0},
                 {"window", static_cast<double>(m_bobSeesAlice)}});
    m_bob->join(roomId, "bob", extraOf("bob", "Bob"));
    QVERIFY(m_recorder->waitFor("onUserPublishStream", 5000));
    zentra::RemoteStreamKey key;
    const QByteArray room = roomId.toUtf8();
    key.room_id = room.constData();
    key.user_id = "bob";
    key.stream_index = zentra::kStreamIndexMain;
    zentra::VideoCanvas canvas;
    canvas.view = reinterpret_cast<void *>(m_aliceSeesBob);
    QCOMPARE(m_engine->setRemoteVideoCanvas(key, canvas), 0);
    QVERIFY2(m_x->showsPicture(m_aliceSeesBob), "bob's picture did not arrive");
    QVERIFY2(m_x->showsPicture(m_bobSeesAlice), "alice's picture did not arrive");
}

QJsonObject TestZentraQuality::bobReport()
{
    const int seq = ++m_seq;
    m_bob->send({{"cmd", "quality"}, {"seq", seq}});
    QJsonObject e;
    if (!m_bob->waitFor("quality", [&](const QJsonObject &o) { return o["seq"].toInt() == seq; }, 5000, &e))
        return QJsonObject();
    return e["report"].toObject();
}

// A tenth of the packets lost each way (on the way in to Janus and on the
// way out of it): resends and keyframes on request keep the picture, FEC
// and concealment the sound, and the figures say what was lost and
// repaired.
void TestZentraQuality::lossyLinkKeepsPictureAndSound()
{
    startCall(QStringLiteral("quality_1"), kStillPicture);
    if (QTest::currentTestFailed())
        return;
    // Bob's clock, top right in his picture.
    auto clock = [&] { return m_x->pixels(m_aliceSeesBob, 300, 40, 340, 100); };
    // The figures follow the statistics tick.
    QJsonObject bobBefore;
    QJsonObject aliceBefore;
    QVERIFY2(waitUntil([&] {
        bobBefore = entryOf(bobReport(), "local");
        aliceBefore = entryOf(localReport(), "remote", "bob");
        return !bobBefore.isEmpty() && !aliceBefore.isEmpty();
    }, 5000), "no quality figures");

    Firewall firewall;
    QVERIFY(firewall.set(QStringLiteral("numgen random mod 100 < 10 drop")));
    QElapsedTimer window;
    window.start();
    auto last = clock();
    qint64 lastChangeMs = 0;
    qint64 longestStillMs = 0;
    int changes = 0;
    m_recorder->clear();
    while (window.elapsed() < 30000) {
        QTest::qWait(100);
        const auto now = clock();
        if (changed(last, now) > 0.005) {
            longestStillMs = std::max(longestStillMs, window.elapsed() - lastChangeMs);
            lastChangeMs = window.elapsed();
            ++changes;
            last = now;
        }
    }
    longestStillMs = std::max(longestStillMs, window.elapsed() - lastChangeMs);
    const qint64 windowMs = window.elapsed();
    const QJsonObject bobAfter = entryOf(bobReport(), "local");
    const QJsonObject aliceAfter = entryOf(localReport(), "remote", "bob");
    firewall.clear();

    auto delta = [](const QJsonObject &a, const QJsonObject &b, const char *key) {
        return b[QLatin1String(key)].toDouble() - a[QLatin1String(key)].toDouble();
    };
    const double sentPackets = delta(bobBefore, bobAfter, "audio_packets_sent");
    const double decodedMs = delta(aliceBefore, aliceAfter, "audio_decoded_ms");
    const double gaps = delta(aliceBefore, aliceAfter, "audio_gaps");
    const double fec = delta(aliceBefore, aliceAfter, "audio_fec_recovered");
    const double nacks = delta(aliceBefore, aliceAfter, "video_nacks_sent");
    const double repaired = delta(aliceBefore, aliceAfter, "video_rtx_repaired");
    const double rtxSent = delta(bobBefore, bobAfter, "rtx_sent");
    const double rtxArrived = delta(aliceBefore, aliceAfter, "rtx_received");
    const double rtxMatched = delta(aliceBefore, aliceAfter, "rtx_associated");
    const double keyRequests = delta(bobBefore, bobAfter, "keyframe_requests");
    const double nacksAtBob = delta(bobBefore, bobAfter, "nacks_received");
    const double keyAsked = delta(aliceBefore, aliceAfter, "keyframes_asked");
    const double videoLost = delta(aliceBefore, aliceAfter, "video_lost");
    qInfo().noquote() << QStringLiteral(
                             "10 % loss for %1 ms: the clock moved %2 times, longest still %3 ms, longest gap between "
                             "decoded pictures %4 ms; sound decoded %5 ms for %6 packets sent (%7 %), %8 gaps, %9 "
                             "restored by FEC; %10 NACKs, %11 pictures' packets repaired, %12 retransmitted (%13 "
                             "arrived, %14 matched to a request); bob's target %15 kbps, loss reported to him %16; bob was asked for %17 packets again and for %18 keyframes (alice's depayloader asked %19 times); %20 picture packets given up for lost")
                             .arg(windowMs)
                             .arg(changes)
                             .arg(longestStillMs)
                             .arg(aliceAfter["longest_gap_ms"].toInt())
                             .arg(decodedMs)
                             .arg(sentPackets)
                             .arg(sentPackets > 0 ? 100.0 * decodedMs / (sentPackets * 20.0) : 0.0, 0, 'f', 1)
                             .arg(gaps)
                             .arg(fec)
                             .arg(nacks)
                             .arg(repaired)
                             .arg(rtxSent)
                             .arg(rtxArrived)
                             .arg(rtxMatched)
                             .arg(bobAfter["target_kbps"].toInt())
                             .arg(bobAfter["video_loss"].toDouble())
                             .arg(nacksAtBob)
                             .arg(keyRequests)
                             .arg(keyAsked)
                             .arg(videoLost);

    // The clock ticks each second; a picture frozen for more than a second
    // leaves it still for more than two.
    QVERIFY2(changes >= 25, "the clock did not keep moving");
    QVERIFY2(longestStillMs <= 2000, "the picture froze for more than a second");
    // Lost picture packets came back as resends that arrived in time, and
    // broken pictures got the sender to make a keyframe.
    QVERIFY2(nacks > 0 && rtxSent > 0, "no picture packet was asked for again or retransmitted");
    QVERIFY2(rtxArrived > 0 && repaired > 0, "no resend reached the receiver in time");
    QVERIFY2(keyRequests > 0, "no keyframe request reached the sender");
    QVERIFY2(aliceAfter["longest_gap_ms"].toInt() <= 1000, "decoding paused for more than a second");
    // Every packet sent plays, restored or concealed where it got lost.
    QVERIFY(sentPackets > 0);
    QVERIFY2(std::abs(decodedMs - sentPackets * 20.0) <= sentPackets * 20.0 * 0.05, "sound went missing");
    QVERIFY2(gaps > 0 && fec > 0, "no sound was restored from FEC");
    // The statistics tell of the loss.
    bool lossShown = false;
    for (const Event &e : m_recorder->named("onRemoteStreamStats"))
        lossShown |= e.args["uid"] == "bob" && e.args["video_loss"].toDouble() > 0.03;
    QVERIFY2(lossShown, "the loss did not show in the statistics");
    QVERIFY(bobAfter["video_loss"].toDouble() > 0.0 || bobAfter["audio_loss"].toDouble() > 0.0);
}

// Every flow held to 300 kbit/s: the sender's rate falls under it within
// five seconds and the picture keeps moving; once the limit goes, the
// rate comes back within fifteen.
void TestZentraQuality::narrowLinkLowersTheRate()
{
    startCall(QStringLiteral("quality_2"), kMovingPicture);
    if (QTest::currentTestFailed())
        return;
    auto aliceSends = [&](const std::function<bool(double kbps)> &match, int timeoutMs) {
        m_recorder->clear();
        return m_recorder->waitFor("onLocalStreamStats", [&](const QJsonObject &o) {
            return !o["is_screen"].toBool() && match(o["video_kbps"].toDouble());
        }, timeoutMs);
    };
    const int maxKbps = entryOf(localReport(), "local")["max_kbps"].toInt();
    QVERIFY2(maxKbps > 400, "the sender is not limited by the link at all");
    QVERIFY2(aliceSends([](double kbps) { return kbps > 350; }, kMediaTimeoutMs), "alice does not send enough");

    Firewall firewall;
    // 300 kbit/s is 37500 bytes a second.
    QVERIFY(firewall.set(QStringLiteral(
        "meter flows { ip saddr . udp sport . ip daddr . udp dport limit rate over 37500 bytes/second burst 8000 bytes }"
        " drop")));
    QElapsedTimer narrow;
    narrow.start();
    const bool under = aliceSends([](double kbps) { return kbps < 300 - 40; }, 5000);
    const qint64 fellAfterMs = narrow.elapsed();
    const QJsonObject squeezed = entryOf(localReport(), "local");
    // Over a few more seconds it stays under, and the picture goes on; the
    // target is looked at five times a second for how low it went.
    int floorKbps = squeezed["target_kbps"].toInt();
    int samples = 0;
    int samplesUnder = 0;
    auto follow = [&](int ms) {
        QElapsedTimer t;
        t.start();
        while (t.elapsed() < ms) {
            QTest::qWait(200);
            const int kbps = entryOf(localReport(), "local")["target_kbps"].toInt();
            floorKbps = std::min(floorKbps, kbps);
            ++samples;
            samplesUnder += kbps < 300 ? 1 : 0;
        }
    };
    follow(3000);
    const int framesBefore = entryOf(bobReport(), "remote", "alice")["video_frames"].toInt();
    follow(2000);
    const int framesAfter = entryOf(bobReport(), "remote", "alice")["video_frames"].toInt();
    const QJsonObject held = entryOf(localReport(), "local");
    firewall.clear();
    QElapsedTimer wide;
    wide.start();
    const bool back = aliceSends([](double kbps) { return kbps > 350; }, 15000)
        && waitUntil([] { return entryOf(localReport(), "local")["target_kbps"].toInt() > 350; },
                     std::max<int>(1, 15000 - int(wide.elapsed())));
    const qint64 backAfterMs = wide.elapsed();
    const QJsonObject recovered = entryOf(localReport(), "local");
    qInfo().noquote() << QStringLiteral("300 kbit/s: under it after %1 ms (target %2 kbps, %3x%4 at %5 fps), "
                                        "%6 kbps target after 5 s more (lowest %12 kbps, under the limit in %13 of %14 looks), "
                                        "%7 pictures in 2 s at bob; limit lifted: back after %8 ms (target %9 kbps, "
                                        "%10x%11)")
                             .arg(fellAfterMs)
                             .arg(squeezed["target_kbps"].toInt())
                             .arg(squeezed["width"].toInt())
                             .arg(squeezed["height"].toInt())
                             .arg(squeezed["fps"].toInt())
                             .arg(held["target_kbps"].toInt())
                             .arg(framesAfter - framesBefore)
                             .arg(backAfterMs)
                             .arg(recovered["target_kbps"].toInt())
                             .arg(recovered["width"].toInt())
                             .arg(recovered["height"].toInt())
                             .arg(floorKbps)
                             .arg(samplesUnder)
                             .arg(samples);
    QVERIFY2(under, "the rate did not fall under the limit within 5 s");
    QVERIFY(squeezed["target_kbps"].toInt() < 300);
    QVERIFY(held["target_kbps"].toInt() < 300);
    // A link that takes 300 kbit/s is no reason to send a sixth of it, nor
    // to stay at a third.
    QVERIFY2(floorKbps >= 45, "the rate collapsed far under the limit");
    QVERIFY2(held["target_kbps"].toInt() >= 100, "the rate stayed far under the limit");
    QVERIFY2(framesAfter - framesBefore >= 10, "the picture stopped on the narrow link");
    QVERIFY2(back, "the rate did not come back within 15 s");
}

QTEST_GUILESS_MAIN(TestZentraQuality)
#include "tst_zentra_quality.moc"
