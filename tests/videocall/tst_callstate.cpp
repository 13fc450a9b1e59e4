/*
 * Pins down the defaults of the call's state record, what its two update methods change, and the
 * list of camera sizes offered to the user. Apart from the end of freshRecord(), which reads the
 * process-wide record, the tests work on local CallState objects, so the shared one keeps its
 * starting values and slot order does not matter. The last two tests tie the size list to the way
 * a combo box stores and finds its entries.
 */
#include "scenes/videocall/call_state.h"

#include <QComboBox>
#include <QTest>
#include <QVariant>

#include <algorithm>

using videocall::CallState;
using videocall::VideoResolution;

namespace QTest {
// Prints a size as 1280x720 when a QCOMPARE fails. The temporary QByteArray ends with the
// statement, so qstrdup() hands QTest a copy that it can free.
template <>
inline char *toString(const VideoResolution &resolution)
{
    return qstrdup(QByteArray::number(resolution.width) + 'x' + QByteArray::number(resolution.height));
}
template <>
inline char *toString(const std::string &text)
{
    return qstrdup(text.c_str());
}
} // namespace QTest

class TestCallState : public QObject
{
    Q_OBJECT
private slots:
    void freshRecord();
    void resetFlagsKeepsEverythingElse();
    void setRoomInfoTakesAllThree();
    void resolutionList();
    void resolutionTravelsAsComboItemData();
};

void TestCallState::freshRecord()
{
    // The const object is filled by the member defaults alone, so a new field without an
    // initializer would hold an undefined value if it is a plain number or bool.
    const CallState state;
    QCOMPARE(state.resolution.width, 1280);
    QCOMPARE(state.resolution.height, 720);
    QCOMPARE(state.frame_rate, 15);
    QCOMPARE(state.max_bitrate, 500);
    QCOMPARE(state.audio_quality, 1);
    QCOMPARE(state.mirror, 1);
    QCOMPARE(state.share_preference, 0);

    QVERIFY(!state.mic_muted);
    QVERIFY(!state.camera_off);
    QVERIFY(!state.local_sharing);

    QVERIFY(state.remote_stats.empty());
    QVERIFY(state.remote_audio_levels.empty());
    QVERIFY(state.local_audio_levels.empty());
    QVERIFY(state.participants.empty());

    QVERIFY(state.user_name.empty());
    QVERIFY(state.active_speaker.empty());
    QVERIFY(state.local_user_id.empty());
    QVERIFY(state.room_id.empty());
    QVERIFY(state.rtc_token.empty());
    QVERIFY(state.room_info.room_id.empty());
    QVERIFY(state.room_info.share_user_id.empty());
    QCOMPARE(state.room_info.duration, int64_t(0));

    QVERIFY(state.local_stats.user_id.empty());
    QCOMPARE(state.local_stats.width, 0);
    QCOMPARE(state.local_stats.frame_rate, 0);
    QCOMPARE(state.local_stats.audio_loss, 0.0f);
    QCOMPARE(state.local_stats.network_quality, 0);

    // The one process-wide record starts out the same.
    const CallState &shared = CallState::instance();
    // Holds because no test in this program writes to the shared record.
    QCOMPARE(shared.resolution, (VideoResolution{1280, 720}));
    QCOMPARE(shared.frame_rate, 15);
    QVERIFY(shared.participants.empty());
    // Compares addresses: a second call has to return the same object, not an equal copy.
    QCOMPARE(&CallState::instance(), &shared);
}

void TestCallState::resetFlagsKeepsEverythingElse()
{
    CallState state;
    // The settings get values other than their defaults, so a reset that goes too far is noticed:
    // frame_rate 24 would fall back to 15, and mirror 0 to 1.
    state.resolution = {640, 360};
    state.frame_rate = 24;
    state.max_bitrate = 800;
    state.audio_quality = 2;
    state.mirror = 0;
    state.mic_muted = true;
    state.camera_off = true;
    state.share_preference = 1;
    state.local_sharing = true;
    state.user_name = "Ann";
    state.local_user_id = "u-1";
    state.room_id = "call_7";
    state.rtc_token = "tok";
    state.active_speaker = "u-2";
    state.participants.push_back({"u-1", "Ann", 30, false, true, true, 0});
    state.remote_stats.push_back({});
    state.remote_audio_levels.push_back({});
    state.local_audio_levels.push_back({});
    state.setRoomInfo({"call_7", "u-2", 30});

    // Clears three fields: mic_muted, camera_off and share_preference.
    state.resetFlags();

    QVERIFY(!state.mic_muted);
    QVERIFY(!state.camera_off);
    QCOMPARE(state.share_preference, 0);

    QCOMPARE(state.resolution, (VideoResolution{640, 360}));
    QCOMPARE(state.frame_rate, 24);
    QCOMPARE(state.max_bitrate, 800);
    QCOMPARE(state.audio_quality, 2);
    QCOMPARE(state.mirror, 0);
    // local_sharing survives although it is a flag as well, so resetFlags() cannot be used to end
    // a screen share.
    QVERIFY(state.local_sharing);
    QCOMPARE(state.user_name, std::string("Ann"));
    QCOMPARE(state.local_user_id, std::string("u-1"));
    QCOMPARE(state.room_id, std::string("call_7"));
    QCOMPARE(state.rtc_token, std::string("tok"));
    QCOMPARE(state.active_speaker, std::string("u-2"));
    QCOMPARE(state.participants.size(), size_t(1));
    QCOMPARE(state.remote_stats.size(), size_t(1));
    QCOMPARE(state.remote_audio_levels.size(), size_t(1));
    QCOMPARE(state.local_audio_levels.size(), size_t(1));
    QCOMPARE(state.room_info.share_user_id, std::string("u-2"));
}

void TestCallState::setRoomInfoTakesAllThree()
{
    CallState state;
    // The three values differ from the defaults, so a field that was not copied would show up as
    // empty or 0.
    state.setRoomInfo({"call_1", "u-9", 61});
    QCOMPARE(state.room_info.room_id, std::string("call_1"));
    QCOMPARE(state.room_info.share_user_id, std::string("u-9"));
    QCOMPARE(state.room_info.duration, int64_t(61));

    // A later room replaces all of it, the sharer included.
    state.setRoomInfo({"call_2", std::string(), 0});
    QCOMPARE(state.room_info.room_id, std::string("call_2"));
    QVERIFY(state.room_info.share_user_id.empty());
    QCOMPARE(state.room_info.duration, int64_t(0));
}

void TestCallState::resolutionList()
{
    const std::vector<VideoResolution> expected{{320, 180}, {640, 360}, {960, 540}, {1280, 720}};
    // Comparing vectors checks the order too. The combo box test relies on it, with 640 * 360 at
    // index 1 and 960 * 540 at index 2.
    QVERIFY(videocall::videoResolutions() == expected);
    // Built once: every caller sees the same list.
    QCOMPARE(&videocall::videoResolutions(), &videocall::videoResolutions());
    // The default camera size is one the settings can show as chosen.
    QVERIFY(std::find(expected.begin(), expected.end(), CallState().resolution) != expected.end());
}

void TestCallState::resolutionTravelsAsComboItemData()
{
    QComboBox combo;
    // Each entry carries the size itself as item data, so a choice is read back as a value and the
    // label is never parsed.
    for (const VideoResolution &resolution : videocall::videoResolutions()) {
        combo.addItem(QStringLiteral("%1 * %2").arg(resolution.width).arg(resolution.height),
                      QVariant::fromValue(resolution));
    }
    // Index 2 is the third size added, and it must come out of the QVariant unchanged in both
    // width and height.
    QCOMPARE(combo.itemData(2).value<VideoResolution>(), (VideoResolution{960, 540}));
    // The settings dialog marks the current choice by looking its value up.
    QCOMPARE(combo.findData(QVariant::fromValue(VideoResolution{640, 360})), 1);
    // findData() compares QVariants, so sizes have to match by value and not by identity. A size
    // outside the list gives -1, which callers must not use as an index.
    QCOMPARE(combo.findData(QVariant::fromValue(VideoResolution{1920, 1080})), -1);
    // The type has to be known under its full name, namespace included, for lookups by name to
    // find it.
    QVERIFY(QMetaType::type("videocall::VideoResolution") != QMetaType::UnknownType);
}

// QComboBox is a widget, so the test needs the QApplication that this macro sets up.
QTEST_MAIN(TestCallState)
#include "tst_callstate.moc"
