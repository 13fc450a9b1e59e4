// The sender's rate control and the shape it encodes at, fed with report
// sequences as the media server sends them; the reading of Opus's in-band
// FEC flag, on packets GStreamer's Opus encoder makes; and a subscription's
// RTCP as it goes to Janus, on compound packets as rtpsession makes them.

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtp/gstrtcpbuffer.h>

#include "../../zentra/src/congestion.h"
#include "../../zentra/src/link_quality.h"
#include "../../zentra/src/video_layers.h"

#include <QtTest>

using namespace zentra::internal;

namespace {

// The SSRCs of the RTCP packets built below: kOwn is the one that sends the feedback, kSound and
// kPicture are the streams it reports on. The test rows write the last two in hex, as a0 and b0.
constexpr guint32 kOwn = 0x11;
constexpr guint32 kSound = 0xa0;
constexpr guint32 kPicture = 0xb0;

// "rr a0/5/6 b0/7/8; sdes; nack": a receiver report with two blocks (SSRC
// in hex, LSR, DLSR), the CNAME, a NACK for the picture. "pli" for a PLI,
// "sr b0/NTP" a sender report.
GstBuffer *compound(const QString &packets)
{
    // 1400 is only the room to build in: the buffer starts without packets, and unmapping it after
    // writing cuts its size to what was added.
    GstBuffer *buffer = gst_rtcp_buffer_new(1400);
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READWRITE, &rtcp);
    for (const QString &one : packets.split(QLatin1Char(';'), Qt::SkipEmptyParts)) {
        // Each part between semicolons has to hold at least one word, since words[0] is read
        // unchecked. Spaces around a part do no harm, because empty words are skipped.
        const QStringList words = one.split(QLatin1Char(' '), Qt::SkipEmptyParts);
        GstRTCPPacket packet;
        if (words[0] == QLatin1String("rr")) {
            gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_RR, &packet);
            gst_rtcp_packet_rr_set_ssrc(&packet, kOwn);
            for (int i = 1; i < words.size(); ++i) {
                const QStringList f = words[i].split(QLatin1Char('/'));
                // Only the SSRC, LSR and DLSR come from the text. 1, 2, 3 and 4 are fixed fillers
                // for fraction lost, packets lost, highest sequence number and jitter, which
                // described() doesn't read back.
                gst_rtcp_packet_add_rb(&packet, f[0].toUInt(nullptr, 16), 1, 2, 3, 4, f[1].toUInt(), f[2].toUInt());
            }
        } else if (words[0] == QLatin1String("sr")) {
            const QStringList f = words[1].split(QLatin1Char('/'));
            gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SR, &packet);
            // The NTP time is read as a 64-bit hex number, so "b0/123456780000" leaves its top 16
            // bits zero. RTP time and the packet and octet counts stay 0.
            gst_rtcp_packet_sr_set_sender_info(&packet, f[0].toUInt(nullptr, 16), f[1].toULongLong(nullptr, 16), 0,
                                               0, 0);
        } else if (words[0] == QLatin1String("sdes")) {
            gst_rtcp_buffer_add_packet(&rtcp, GST_RTCP_TYPE_SDES, &packet);
            // The CNAME entry goes into the item last added, so the item for kOwn has to come
            // first.
            gst_rtcp_packet_sdes_add_item(&packet, kOwn);
            gst_rtcp_packet_sdes_add_entry(&packet, GST_RTCP_SDES_CNAME, 4, reinterpret_cast<const guint8 *>("test"));
        } else {
            // Any word not handled above ends up here, and all but "nack" become a PLI, so a
            // misspelt packet name in a row isn't reported.
            const bool nack = words[0] == QLatin1String("nack");
            gst_rtcp_buffer_add_packet(&rtcp, nack ? GST_RTCP_TYPE_RTPFB : GST_RTCP_TYPE_PSFB, &packet);
            gst_rtcp_packet_fb_set_type(&packet, nack ? GST_RTCP_RTPFB_TYPE_NACK : GST_RTCP_PSFB_TYPE_PLI);
            gst_rtcp_packet_fb_set_sender_ssrc(&packet, kOwn);
            gst_rtcp_packet_fb_set_media_ssrc(&packet, kPicture);
            if (nack) {
                // A NACK carries its request in a 32-bit word that has to be reserved before it is
                // written: the packet ID in the upper half, the mask in the lower. 1234 << 16 thus
                // asks for packet 1234 alone. A PLI has no such word.
                gst_rtcp_packet_fb_set_fci_length(&packet, 1);
                GST_WRITE_UINT32_BE(gst_rtcp_packet_fb_get_fci(&packet), 1234u << 16);
            }
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return buffer;
}

// The same notation back, for what a packet holds.
QString described(GstBuffer *buffer)
{
    // A malformed compound comes back as a word no row expects, so the comparison fails with a
    // readable text instead of walking broken lengths.
    if (!gst_rtcp_buffer_validate(buffer))
        return QStringLiteral("invalid");
    GstRTCPBuffer rtcp = GST_RTCP_BUFFER_INIT;
    gst_rtcp_buffer_map(buffer, GST_MAP_READ, &rtcp);
    QStringList packets;
    GstRTCPPacket packet;
    for (gboolean more = gst_rtcp_buffer_get_first_packet(&rtcp, &packet); more;
         more = gst_rtcp_packet_move_to_next(&packet)) {
        switch (gst_rtcp_packet_get_type(&packet)) {
        case GST_RTCP_TYPE_RR: {
            QString rr = QStringLiteral("rr");
            for (guint i = 0; i < gst_rtcp_packet_get_rb_count(&packet); ++i) {
                guint32 ssrc = 0, lsr = 0, dlsr = 0;
                // The SSRC is printed in hex and LSR and DLSR in decimal, as compound() reads
                // them, so expected texts can be compared as plain strings.
                gst_rtcp_packet_get_rb(&packet, i, &ssrc, nullptr, nullptr, nullptr, nullptr, &lsr, &dlsr);
                rr += QStringLiteral(" %1/%2/%3").arg(ssrc, 0, 16).arg(lsr).arg(dlsr);
            }
            packets << rr;
            break;
        }
        case GST_RTCP_TYPE_SDES:
            packets << QStringLiteral("sdes");
            break;
        case GST_RTCP_TYPE_RTPFB:
            packets << QStringLiteral("nack");
            break;
        case GST_RTCP_TYPE_PSFB:
            packets << QStringLiteral("pli");
            break;
        default:
            // Sender reports land here too: compound() can write them, but they don't come back in
            // the same notation.
            packets << QStringLiteral("other");
        }
    }
    gst_rtcp_buffer_unmap(&rtcp);
    return packets.join(QStringLiteral("; "));
}

// A publisher's three VP8 encoders, the full size and the two smaller
// layers, as the send control drives them.
struct LayerEncoders
{
    GstElement *e[3] = {};

    LayerEncoders()
    {
        for (GstElement *&encoder : e) {
            // The encoders are never put into a bin, so sinking the floating reference makes this
            // struct their owner until its destructor. Without the VP8 plugin the pointer stays
            // null.
            encoder = gst_element_factory_make("vp8enc", nullptr);
            if (encoder)
                gst_object_ref_sink(encoder);
        }
    }
    ~LayerEncoders()
    {
        for (GstElement *encoder : e) {
            if (encoder)
                gst_object_unref(encoder);
        }
    }
    LayerEncoders(const LayerEncoders &) = delete;
    LayerEncoders &operator=(const LayerEncoders &) = delete;

    // To be checked before targetsKbps(), which reads a property of each encoder without looking
    // for null.
    bool made() const { return e[0] && e[1] && e[2]; }

    // What they are asked for together.
    int targetsKbps() const
    {
        int sum = 0;
        for (GstElement *encoder : e) {
            gint bps = 0;
            g_object_get(encoder, "target-bitrate", &bps, nullptr);
            // Each target is cut to whole kbps before adding, so the sum can come out a little
            // low: 300500, 100500 and 59000 bit/s make 460 kbps together but count as 300 + 100 +
            // 59 = 459. The tests leave a few kbps of room for that.
            sum += bps / 1000;
        }
        return sum;
    }

    // The full size goes in as the video encoder and the smaller two as layers 0 and 1. The
    // pointers are passed without adding a reference, which is why the tests declare LayerEncoders
    // before the control and so destroy it after.
    SendControl::Elements elements() const
    {
        SendControl::Elements out;
        out.videoEncoder = e[0];
        out.layerEncoders[0] = e[1];
        out.layerEncoders[1] = e[2];
        return out;
    }
};

} // namespace

// Lets Degradation be the type of a test data column. The macro specialises a Qt template, so it
// stands outside the unnamed namespace.
Q_DECLARE_METATYPE(Degradation)

class TestZentraCongestion : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test runs this before the first test, and GStreamer has to be initialised before any
    // buffer or element is made.
    void initTestCase() { gst_init(nullptr, nullptr); }
    void rateFollowsReports_data();
    void rateFollowsReports();
    void shapeFollowsRate_data();
    void shapeFollowsRate();
    void repeatedRequestsCountOnce_data();
    void repeatedRequestsCountOnce();
    void inbandFecFlagIsRead_data();
    void inbandFecFlagIsRead();
    void feedbackNamesThePicture_data();
    void feedbackNamesThePicture();
    void aPublishersWebrtcbinGoesWithItsPipeline();
    void layerFitsTheCanvas_data();
    void layerFitsTheCanvas();
    void layersShareTheRate_data();
    void layersShareTheRate();
    void encodersStayUnderTheCeiling_data();
    void encodersStayUnderTheCeiling();
    void shapeStepsDownWhenTheEncoderCannotGoLower_data();
    void shapeStepsDownWhenTheEncoderCannotGoLower();
};

void TestZentraCongestion::rateFollowsReports_data()
{
    // Steps: "l<percent lost>@<ms>" a receiver report, "r<kbps>@<ms>" a
    // REMB (0 lifts it). The rate starts at the maximum of 500.
    QTest::addColumn<QString>("steps");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("highest");

    // One cut at half loss lands at 235 to 240, as the next row has it, slightly under the 250
    // that got through. Three cuts in that proportion give 52 to 55, for example 500 * 0.475 *
    // 0.475 * 0.475 = 53.6.
    QTest::newRow("overload cuts to what got through, at each report") << "l50@0 l50@1000 l50@2000" << 50 << 56;
    // The same losses within 400 ms belong to one congestion, so only the first report may cut.
    QTest::newRow("one congestion cuts once") << "l50@0 l50@200 l50@400" << 235 << 240;
    // Half of 20 % is 10 %, and 500 less 10 % is 450.
    QTest::newRow("moderate loss cuts by half its share") << "l20@0" << 450 << 450;
    QTest::newRow("random loss below the threshold holds") << "l8@0 l9@1000 l7@2000 l9@3000" << 500 << 500;
    // Total loss would take the rate to nothing, so this row ends on the minimum exactly.
    QTest::newRow("never under the minimum") << "l100@0 l100@1000 l100@2000 l100@3000 l100@4000 l100@5000 l100@6000"
                                             << 30 << 30;
    // Three cuts of 10 % take 500 to 450, 405 and then about 364. The clear reports from 3000 to
    // 13000 ms have to bring it back to at least 480.
    QTest::newRow("a clear link climbs back within ten seconds")
        << "l20@0 l20@1000 l20@2000 l0@3000 l0@4000 l0@5000 l0@6000 l0@7000 l0@8000 l0@9000 l0@10000 l0@11000 "
           "l0@12000 l0@13000"
        << 480 << 500;
    QTest::newRow("never over the maximum") << "l0@0 l0@1000 l0@2000 l0@60000" << 500 << 500;
    // Growth depends on the time between reports, but the 58 seconds before the last one must not
    // count in full, or the rate would jump to the maximum.
    QTest::newRow("a long silence is no leap") << "l60@0 l60@1000 l0@2000 l0@60000" << 115 << 130;
    QTest::newRow("REMB caps") << "r200@0 l0@1000 l0@2000" << 200 << 200;
    // Lifting the cap doesn't restore the 500 held before it. The rate starts again from 200 and
    // the one clear report adds a normal step.
    QTest::newRow("a lifted REMB lets it grow from the cap") << "r200@0 r0@500 l0@1000" << 225 << 235;
}

void TestZentraCongestion::rateFollowsReports()
{
    QFETCH(QString, steps);
    QFETCH(int, lowest);
    QFETCH(int, highest);
    // The minimum comes first, then the maximum, in kbps. The expected ranges in the rows are
    // worked out from these two.
    RateControl rate(30, 500);
    QCOMPARE(rate.kbps(), 500);
    for (const QString &step : steps.split(' ', Qt::SkipEmptyParts)) {
        // Dropping the letter leaves value and time: "l50@1000" becomes 50 and 1000. onRemb()
        // takes no time, so for an "r" step the part after @ has no effect.
        const QStringList fields = step.mid(1).split('@');
        QCOMPARE(fields.size(), 2);
        const int value = fields[0].toInt();
        const qint64 at = fields[1].toLongLong();
        if (step.startsWith('l'))
            rate.onLoss(value / 100.0, at);
        else
            rate.onRemb(int64_t(value) * 1000);
        // The bounds have to hold after every step, so a brief excursion can't hide behind a good
        // final value.
        QVERIFY2(rate.kbps() <= 500 && rate.kbps() >= 30, qPrintable(step));
    }
    QVERIFY2(rate.kbps() >= lowest && rate.kbps() <= highest, qPrintable(QString::number(rate.kbps())));
}

void TestZentraCongestion::repeatedRequestsCountOnce_data()
{
    // NACK entries: "<packet id>/<mask in hex>@<ms>"; for each, how many of
    // its packets count as newly lost.
    QTest::addColumn<QString>("entries");
    QTest::addColumn<QList<int>>("fresh");

    QTest::newRow("one packet, asked three times") << "100/0@0 100/0@40 100/0@120" << QList<int>{1, 0, 0};
    // The mask's lowest bit stands for the packet right after the named one. 0x8001 has bits 0 and
    // 15 set, so the entry asks for 100, 101 and 116.
    QTest::newRow("a mask names the sixteen after") << "100/8001@0" << QList<int>{3};
    // The first entry covers 100, 101 and 102, the second 101, 102 and 103, of which only 103 is
    // new.
    QTest::newRow("an overlapping mask adds only the new ones") << "100/3@0 101/3@50" << QList<int>{3, 1};
    // A repeat 2999 ms later is still the same loss. At 6000 ms, 3001 ms after the last request,
    // the packet counts afresh.
    QTest::newRow("asked again long after, lost again") << "7/0@0 7/0@2999 7/0@6000" << QList<int>{1, 0, 1};
    // The packet after 65535 is 0, so the first entry covers both. The second asks for 0 again and
    // for 1, which is new, and the third for 1 again.
    QTest::newRow("across the sequence number's wrap") << "65535/1@0 0/1@30 1/0@60" << QList<int>{2, 1, 0};
}

void TestZentraCongestion::repeatedRequestsCountOnce()
{
    QFETCH(QString, entries);
    QFETCH(QList<int>, fresh);
    const QStringList list = entries.split(' ', Qt::SkipEmptyParts);
    // Guards the loop, which uses one index for both lists.
    QCOMPARE(list.size(), fresh.size());
    // One tally serves the whole row, as what counts as new depends on the entries before.
    RequestTally tally;
    for (int i = 0; i < list.size(); ++i) {
        const QStringList at = list[i].split('@');
        const QStringList fields = at[0].split('/');
        bool ok = false;
        // Only the mask is hex; the packet ID below is read as decimal.
        const auto mask = static_cast<uint16_t>(fields[1].toUInt(&ok, 16));
        QVERIFY(ok);
        QCOMPARE(tally.add(static_cast<uint16_t>(fields[0].toUInt()), mask, at[1].toLongLong()), fresh[i]);
    }
}

void TestZentraCongestion::shapeFollowsRate_data()
{
    QTest::addColumn<int>("kbps");
    QTest::addColumn<Degradation>("preference");
    QTest::addColumn<int>("currentWidth");
    QTest::addColumn<int>("currentFps");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("fps");

    // Captured: 640x480 at 15, which wants about 460 kbps.
    QTest::newRow("enough: as captured") << 460 << Degradation::Resolution << 0 << 0 << 640 << 480 << 15;
    // From here the current shape matters too: shapeFor() is given what is in use and not only the
    // rate.
    QTest::newRow("narrow: smaller picture, same rate") << 250 << Degradation::Resolution << 640 << 15 << 480 << 360
                                                        << 15;
    QTest::newRow("narrower") << 100 << Degradation::Resolution << 640 << 15 << 320 << 240 << 15;
    QTest::newRow("smallest") << 10 << Degradation::Resolution << 640 << 15 << 160 << 120 << 15;
    // Together with the next row this fixes the hysteresis: from 480x360, 300 kbps isn't enough to
    // return to 640x480 but 360 is. Without the gap, a rate wavering around one limit would switch
    // the picture size again and again.
    QTest::newRow("no flip back just above the step") << 300 << Degradation::Resolution << 480 << 15 << 480 << 360
                                                      << 15;
    QTest::newRow("back up with room to spare") << 360 << Degradation::Resolution << 480 << 15 << 640 << 480 << 15;
    // With this preference the size stays as captured whatever the rate, and only the frame rate
    // gives way.
    QTest::newRow("quality kept: fewer frames") << 150 << Degradation::FrameRate << 0 << 0 << 640 << 480 << 7;
    QTest::newRow("frames no fewer than five") << 20 << Degradation::FrameRate << 640 << 15 << 640 << 480 << 5;
    QTest::newRow("frames come back") << 460 << Degradation::FrameRate << 640 << 7 << 640 << 480 << 15;
    // The same 20 kbps that forces five frames above changes nothing here, as neither size nor
    // frame rate may give way.
    QTest::newRow("no degradation asked for") << 20 << Degradation::None << 640 << 15 << 640 << 480 << 15;
}

void TestZentraCongestion::shapeFollowsRate()
{
    QFETCH(int, kbps);
    QFETCH(Degradation, preference);
    QFETCH(int, currentWidth);
    QFETCH(int, currentFps);
    const VideoShape captured{640, 480, 15};
    // The height follows from the width at 4:3, the captured shape's ratio: 480 wide gives 360. A
    // width of 0 gives an empty shape, which stands for nothing chosen yet.
    const VideoShape current{currentWidth, currentWidth * 3 / 4, currentFps};
    const VideoShape shape = shapeFor(kbps, captured, current, preference);
    // QTEST looks up the expected value by column name, so these three columns need no QFETCH.
    QTEST(shape.width, "width");
    QTEST(shape.height, "height");
    QTEST(shape.frameRate, "fps");
}

void TestZentraCongestion::inbandFecFlagIsRead_data()
{
    QTest::addColumn<QString>("encoder");
    QTest::addColumn<bool>("expectFec");

    QTest::newRow("speech with FEC") << "inband-fec=true packet-loss-percentage=10 audio-type=voice" << true;
    QTest::newRow("speech with FEC, what the engine sends") << "inband-fec=true packet-loss-percentage=10 dtx=true audio-type=voice" << true;
    QTest::newRow("speech without FEC") << "inband-fec=false audio-type=voice" << false;
    // Opus adds the redundant copy only when it is told to expect loss, so the switch alone must
    // not lead to a flag in the packets.
    QTest::newRow("FEC asked for, no loss expected") << "inband-fec=true packet-loss-percentage=0 audio-type=voice"
                                                     << false;
}

void TestZentraCongestion::inbandFecFlagIsRead()
{
    QFETCH(QString, encoder);
    QFETCH(bool, expectFec);
    if (!gst_element_factory_find("opusenc"))
        QSKIP("no Opus encoder");
    // A voice-like tone whose loudness comes and goes, as the engine's
    // generated microphone sends.
    const QByteArray description =
        QStringLiteral("audiotestsrc num-buffers=150 samplesperbuffer=960 wave=sine freq=260"
                       " ! audio/x-raw,rate=48000,channels=1 ! opusenc bitrate=32000 frame-size=20 %1"
                       " ! appsink name=out sync=false")
            .arg(encoder)
            .toUtf8();
    GError *error = nullptr;
    GstElement *pipeline = gst_parse_launch(description.constData(), &error);
    // With a broken description the parser's own message is shown. The error pointer can be null,
    // hence the fallback text.
    QVERIFY2(pipeline, error ? error->message : "");
    GstElement *sink = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    QVERIFY(gst_element_set_state(pipeline, GST_STATE_PLAYING) != GST_STATE_CHANGE_FAILURE);
    int packets = 0;
    int withFec = 0;
    // The pull blocks until a packet arrives and gives null at the end of the stream. num-buffers
    // ends the source, so the loop ends too.
    while (GstSample *sample = gst_app_sink_pull_sample(GST_APP_SINK(sink))) {
        // The buffer belongs to the sample, so the sample is released only after the buffer has
        // been unmapped.
        GstBuffer *buffer = gst_sample_get_buffer(sample);
        GstMapInfo map;
        if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
            ++packets;
            if (ReceiveWatch::hasInbandFec(map.data, map.size))
                ++withFec;
            gst_buffer_unmap(buffer, &map);
        }
        gst_sample_unref(sample);
    }
    // A pipeline has to be back in the NULL state before its last reference goes. The sink was
    // fetched by name with a reference of its own, dropped separately.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(sink);
    gst_object_unref(pipeline);
    // 150 buffers of 960 samples at 48 kHz are 20 ms each, one Opus frame, so about 150 packets
    // are due. The lower limit leaves room at the ends but catches a run that stopped early, where
    // "no FEC found" would prove nothing.
    QVERIFY(packets >= 140);
    // The first packets have nothing before them to protect.
    if (expectFec)
        QVERIFY2(withFec > packets * 3 / 4, qPrintable(QStringLiteral("%1 of %2").arg(withFec).arg(packets)));
    else
        QCOMPARE(withFec, 0);
    // Damaged or foreign data reads as no FEC rather than out of bounds.
    const uint8_t celt[] = {0xfc, 0xff, 0xff};
    // The first byte's top bit marks a CELT-only packet. In-band FEC exists only in the SILK part,
    // so the set bits after it must not be taken for the flag.
    QVERIFY(!ReceiveWatch::hasInbandFec(celt, sizeof celt));
    const uint8_t truncated[] = {0x08};
    // A SILK packet that ends after its first byte: the flag would sit in the next one, beyond the
    // given size.
    QVERIFY(!ReceiveWatch::hasInbandFec(truncated, sizeof truncated));
}

void TestZentraCongestion::feedbackNamesThePicture_data()
{
    // What arrived and went out before (each "|"-separated packet, with
    // "@<ms>" for when), then the packet looked at, at 1000 ms, and how it
    // goes to Janus. The sender report's NTP 0x123456780000 has 0x12345678
    // (305419896) in its middle; 250 ms are 16384 in 1/65536 s.
    QTest::addColumn<QString>("before");
    QTest::addColumn<QString>("packet");
    QTest::addColumn<QString>("expected");

    // Only the order of the blocks changes. Each keeps its own LSR and DLSR, and the SDES stays
    // behind the report.
    QTest::newRow("sound's block first: the picture's goes first")
        << "" << "rr a0/5/6 b0/7/8; sdes" << "rr b0/7/8 a0/5/6; sdes";
    QTest::newRow("picture's block first: as it was") << "" << "rr b0/7/8 a0/5/6; sdes" << "rr b0/7/8 a0/5/6; sdes";
    // The sound's sender report is the more recent one, yet it must not be used. The delay runs
    // from 750 ms to the 1000 ms at which the packet goes out: 250 * 65536 / 1000 = 16384.
    QTest::newRow("early NACK: the picture's last sender report, its delay as of now")
        << "in sr b0/123456780000@750|in sr a0/999999990000@900" << "rr; sdes; nack"
        << "rr b0/305419896/16384; sdes; nack";
    // Without a sender report LSR and DLSR are both 0, which in RTCP says that none has arrived.
    // The block is remembered from what went out at 500 ms.
    QTest::newRow("early PLI after a report, no sender report yet: that report's block")
        << "out rr a0/0/0 b0/0/0; sdes@500" << "rr; sdes; pli" << "rr b0/0/0; sdes; pli";
    // Only the sound has been heard of, so there is no block to add and the empty report has to
    // pass unchanged.
    QTest::newRow("early PLI, nothing known of the picture yet: as it was")
        << "in sr a0/999999990000@900" << "rr; sdes; pli" << "rr; sdes; pli";
}

void TestZentraCongestion::feedbackNamesThePicture()
{
    QFETCH(QString, before);
    QFETCH(QString, packet);
    QFETCH(QString, expected);
    // Carries what one call learns to the next: incoming sender reports and outgoing reports both
    // go through it before the packet under test. Each row starts with an empty one.
    ReceiveWatch::ReportMemory memory;
    for (const QString &step : before.split(QLatin1Char('|'), Qt::SkipEmptyParts)) {
        const int at = step.lastIndexOf(QLatin1Char('@'));
        const bool in = step.startsWith(QLatin1String("in "));
        // Three characters are dropped for "in " and "out" alike. The space left over after "out"
        // is skipped by compound().
        GstBuffer *buffer = compound(step.mid(3, at - 3));
        const int64_t nowUs = step.mid(at + 1).toLongLong() * 1000;
        if (in) {
            ReceiveWatch::noteSenderReports(buffer, kPicture, memory, nowUs);
            // noteSenderReports() only reads the buffer, so it is still ours to release.
            // forJanus() below takes over the buffer it is given, and the one it returns has to be
            // released instead.
            gst_buffer_unref(buffer);
        } else {
            gst_buffer_unref(ReceiveWatch::forJanus(buffer, kPicture, memory, nowUs));
        }
    }
    // 1000 * 1000 microseconds are the 1000 ms that the expected delays are reckoned to.
    GstBuffer *out = ReceiveWatch::forJanus(compound(packet), kPicture, memory, 1000 * 1000);
    QCOMPARE(described(out), expected);
    gst_buffer_unref(out);
}

void TestZentraCongestion::aPublishersWebrtcbinGoesWithItsPipeline()
{
    if (!gst_element_factory_find("webrtcbin"))
        QSKIP("no webrtcbin");
    GstElement *pipeline = gst_pipeline_new(nullptr);
    GstElement *webrtc = gst_element_factory_make("webrtcbin", nullptr);
    QVERIFY(webrtc);
    // The bin takes over the new element's floating reference, so from here the pipeline alone
    // keeps webrtcbin alive and `webrtc` is a plain pointer.
    gst_bin_add(GST_BIN(pipeline), webrtc);
    bool freed = false;
    // The weak reference doesn't keep the element alive; its callback sets the flag when the
    // element goes.
    g_object_weak_ref(G_OBJECT(webrtc), [](gpointer data, GObject *) { *static_cast<bool *>(data) = true; }, &freed);
    // The session webrtcbin makes once it negotiates.
    GstElement *rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    QVERIFY(rtpbin);
    // Asking rtpbin for this pad makes it create session 0, so there is a session to attach to
    // without negotiating a call.
    GstPad *rtcp = gst_element_request_pad_simple(rtpbin, "send_rtcp_src_0");
    QVERIFY(rtcp);
    gst_object_unref(rtcp);
    gst_object_unref(rtpbin);
    SendControl::Elements elements;
    elements.webrtc = webrtc;
    auto control = SendControl::create(elements);
    // The RTCP handler is what could keep webrtcbin alive.
    QVERIFY(control->attach());
    // The control goes first and the pipeline's last reference after it. Were a reference to
    // webrtcbin still held by the handler, the flag would stay false.
    control.reset();
    gst_object_unref(pipeline);
    QVERIFY(freed);
}

QTEST_GUILESS_MAIN(TestZentraCongestion)
void TestZentraCongestion::layerFitsTheCanvas_data()
{
    // The top layer 640x360: the others are 320x180 and 160x90.
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<bool>("shown");
    QTest::addColumn<int>("layer");

    QTest::newRow("focus view bigger than the picture") << 1280 << 720 << true << 0;
    QTest::newRow("canvas of the picture's own size") << 640 << 360 << true << 0;
    // 360 is 1.125 times the half layer's 320, beyond the tenth that is tolerated, so the full
    // size is needed.
    QTest::newRow("a little over half is the full size") << 360 << 200 << true << 0;
    QTest::newRow("a tile of half the size") << 320 << 180 << true << 1;
    // Exactly at the tolerance: 320 * 1.1 = 352 and 180 * 1.1 = 198.
    QTest::newRow("a tenth bigger still takes the half") << 352 << 198 << true << 1;
    // Both sides have to fit. The width of 100 would do with the smallest layer, but 300 is far
    // above the half layer's 180.
    QTest::newRow("a tall narrow tile needs the height") << 100 << 300 << true << 0;
    QTest::newRow("a thumbnail") << 160 << 90 << true << 2;
    QTest::newRow("tinier than the least") << 40 << 20 << true << 2;
    QTest::newRow("hidden big canvas") << 1280 << 720 << false << 2;
    // An empty canvas counts like a hidden one and gets the smallest layer, not an error.
    QTest::newRow("zero-sized") << 0 << 0 << true << 2;
}

void TestZentraCongestion::layerFitsTheCanvas()
{
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(bool, shown);
    QFETCH(int, layer);
    QCOMPARE(layerForCanvas(width, height, shown, VideoShape{640, 360, 15}), layer);
}

void TestZentraCongestion::layersShareTheRate_data()
{
    QTest::addColumn<int>("total");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("fps");

    QTest::newRow("the default of 640x480 at 15") << 460 << 640 << 480 << 15;
    QTest::newRow("a generous maximum") << 4000 << 1280 << 720 << 30;
    QTest::newRow("a narrow link") << 60 << 640 << 360 << 15;
    QTest::newRow("the congestion control's floor") << 30 << 640 << 360 << 15;
    // The checks below leave only 0 for each layer here: the shares add up to 0 and none may be
    // negative.
    QTest::newRow("nothing") << 0 << 640 << 360 << 15;
}

void TestZentraCongestion::layersShareTheRate()
{
    QFETCH(int, total);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, fps);
    const VideoShape top{width, height, fps};
    const LayerRates r = splitRate(total, top);
    // Rounding must neither lose nor add a kbps, whatever the total.
    QCOMPARE(r.kbps[0] + r.kbps[1] + r.kbps[2], total);
    // Each smaller picture gets no more than it needs, and the top keeps
    // the largest share.
    for (int layer = 1; layer < kVideoLayers; ++layer) {
        QVERIFY(r.kbps[layer] >= 0);
        // A small picture may get up to 15 kbps even where its size and frame rate need less.
        QVERIFY(r.kbps[layer] <= std::max(15, kbpsNeeded(layerShape(top, layer))));
        QVERIFY(r.kbps[0] >= r.kbps[layer]);
    }
    // At least 70 % for the top layer, in whole numbers: 322 of 460, or 21 of 30.
    QVERIFY(r.kbps[0] * 10 >= total * 7);
    QCOMPARE(layerShape(top, 1).width, width / 2);
    QCOMPARE(layerShape(top, 2).height, height / 4);
}

// One entry stands for one report, so `times(4, 1.5) + times(12, 0.95)` is four reports of
// overshoot followed by twelve slightly under target.
static QList<double> times(int n, double factor)
{
    QList<double> out;
    for (int i = 0; i < n; ++i)
        out << factor;
    return out;
}

void TestZentraCongestion::encodersStayUnderTheCeiling_data()
{
    // How much more than asked the encoders put out, once per report; the
    // range the targets (all three together) end in; the lowest they may
    // reach on the way.
    QTest::addColumn<QList<double>>("overshoot");
    QTest::addColumn<int>("lowest");
    QTest::addColumn<int>("endLow");
    QTest::addColumn<int>("endHigh");

    const QList<double> onTarget = times(10, 1.0);
    QTest::newRow("on target: left be") << onTarget << 455 << 455 << 460;
    // To hit 460 with a third too much coming out, the encoders may be asked for 460 / 1.33, about
    // 346, which lies in the range.
    QTest::newRow("a third over: down to what hits the ceiling") << times(12, 1.33) << 300 << 320 << 360;
    // A single bad report may not pull the targets under 360, and the ten good ones after it have
    // to bring them back.
    QTest::newRow("one report twice over: a short dip, then back")
        << (QList<double>{2.0} + onTarget) << 360 << 450 << 460;
    QTest::newRow("an overshoot that passes: back up")
        << (times(4, 1.5) + times(12, 0.95)) << 250 << 450 << 460;
    // 460 / 4 would be 115, but the targets stop at 180 or a little above, even though the output
    // then still exceeds the ceiling.
    QTest::newRow("far over: no lower than the floor") << times(20, 4.0) << 180 << 180 << 190;
}

void TestZentraCongestion::encodersStayUnderTheCeiling()
{
    QFETCH(QList<double>, overshoot);
    QFETCH(int, lowest);
    QFETCH(int, endLow);
    QFETCH(int, endHigh);
    LayerEncoders encoders;
    if (!encoders.made())
        QSKIP("no vp8enc");
    const std::shared_ptr<SendControl> control = SendControl::create(encoders.elements());
    control->configure(VideoShape{640, 480, 15}, 30, 460, Degradation::Resolution);
    QVERIFY(encoders.targetsKbps() <= 460 && encoders.targetsKbps() >= 455);
    QStringList path;
    for (double factor : overshoot) {
        // The output is reckoned from the targets as they are now, so each report answers the
        // correction made after the one before, as with a real encoder.
        control->noteSent(encoders.targetsKbps() * factor);
        path << QString::number(encoders.targetsKbps());
        QVERIFY2(encoders.targetsKbps() <= 460, "the encoders together are asked for more than the ceiling");
        QVERIFY2(encoders.targetsKbps() >= lowest, qPrintable(path.join(QLatin1Char(' '))));
    }
    // The rate control's own choice stays; only what the encoders are
    // asked for follows what they put out.
    QCOMPARE(control->targetKbps(), 460);
    QVERIFY2(encoders.targetsKbps() >= endLow && encoders.targetsKbps() <= endHigh, qPrintable(path.join(QLatin1Char(' '))));
}

void TestZentraCongestion::shapeStepsDownWhenTheEncoderCannotGoLower_data()
{
    // VP8 at its coarsest for a busy 640x480 picture: this much out of the
    // three encoders whatever they are asked for, for `stuckReports`
    // reports while the shape is the captured one; at any smaller shape it
    // hits its targets. Then what the publisher ends on.
    QTest::addColumn<Degradation>("preference");
    QTest::addColumn<int>("stuckKbps");
    QTest::addColumn<int>("stuckReports");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("fps");
    QTest::addColumn<bool>("dropsFrames");

    // 577 is a quarter above the ceiling of 460. 100 reports are more than the 40 the test runs,
    // so the overshoot lasts for as long as the captured shape does.
    QTest::newRow("over for good: a smaller picture") << Degradation::Resolution << 577 << 100 << 480 << 15 << false;
    QTest::newRow("over for good, quality kept: fewer frames")
        << Degradation::FrameRate << 577 << 100 << 640 << 10 << false;
    QTest::newRow("over for good, no degradation: VP8 drops frames")
        << Degradation::None << 577 << 100 << 640 << 15 << true;
    // After four reports the encoders hit their targets again, which is too soon to give up
    // picture size.
    QTest::newRow("over for a moment: the shape stays") << Degradation::Resolution << 577 << 4 << 640 << 15 << false;
    // 465 is about 1 % over 460, within the 2 % left for headers (up to 469.2), so it must not
    // count as an encoder that can't go lower.
    QTest::newRow("just the headers over: the shape stays")
        << Degradation::Resolution << 465 << 100 << 640 << 15 << false;
}

void TestZentraCongestion::shapeStepsDownWhenTheEncoderCannotGoLower()
{
    QFETCH(Degradation, preference);
    QFETCH(int, stuckKbps);
    QFETCH(int, stuckReports);
    LayerEncoders encoders;
    if (!encoders.made())
        QSKIP("no vp8enc");
    const std::shared_ptr<SendControl> control = SendControl::create(encoders.elements());
    control->configure(VideoShape{640, 480, 15}, 30, 460, preference);
    QStringList path;
    int sent = 0;
    for (int report = 0; report < 40; ++report) {
        // Read before the report is made, because the shape now in use decides what the simulated
        // encoders put out.
        const QJsonObject f = control->figures();
        // A change in either width or frame rate ends the stuck phase, so both ways of stepping
        // down bring relief.
        const bool captured = f["width"].toInt() == 640 && f["fps"].toInt() == 15;
        sent = captured && report < stuckReports ? stuckKbps : encoders.targetsKbps();
        control->noteSent(sent);
        path << QStringLiteral("%1@%2x%3").arg(sent).arg(f["width"].toInt()).arg(f["fps"].toInt());
    }
    const QJsonObject f = control->figures();
    const QString how = path.join(QLatin1Char(' '));
    QTEST(f["width"].toInt(), "width");
    QTEST(f["fps"].toInt(), "fps");
    QTEST(f["frames_dropped_for_rate"].toBool(), "dropsFrames");
    gint dropThreshold = 0;
    // The figures only say what the control believes. This reads the full-size encoder itself,
    // where a threshold above 0 lets VP8 drop frames.
    g_object_get(encoders.e[0], "dropframe-threshold", &dropThreshold, nullptr);
    QFETCH(bool, dropsFrames);
    // Where frames are dropped the shape stays as captured, so the simulated output remains 577
    // and the check against the ceiling is left out for that row.
    QCOMPARE(dropThreshold > 0, dropsFrames);
    // Whatever the way down, the end is at the ceiling (RTP's headers, about
    // 2 %, over it at most) and not far below it.
    if (!dropsFrames)
        QVERIFY2(sent <= 460 * 1.02 && sent >= 400, qPrintable(how));
}

#include "tst_zentra_congestion.moc"
