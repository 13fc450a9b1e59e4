// Which devices the engine lists, on a stand-in for the system's device
// monitor: the virtual camera and microphone only where the build has them
// and no real device of their kind is there.

#include "zentra/src/devices.h"

#include <QtTest>

using namespace zentra::internal;

Q_DECLARE_METATYPE(DeviceKind)

namespace {

// Holds one device list per kind and plays the system's part: set() replaces a list and tells the
// listener at once, in the same call, so a test can check the registry's reaction on the next line
// without an event loop.
class FakeSystem : public DeviceSource
{
public:
    // The kind's number is the index, so its values have to stay within 0 to 2. The caller gets a
    // copy, which a later set() doesn't change.
    std::vector<DeviceEntry> list(DeviceKind kind) const override { return devices[static_cast<int>(kind)]; }
    void setListener(Listener l) override { listener = std::move(l); }

    void set(DeviceKind kind, const QStringList &ids)
    {
        std::vector<DeviceEntry> &list = devices[static_cast<int>(kind)];
        list.clear();
        for (const QString &id : ids)
            list.push_back({id.toStdString(), "Device " + id.toStdString(), false});
        // The listener is called only after the list is complete, so asking list() from inside it
        // gives the new state. Before one is set, the change is just stored.
        if (listener)
            listener(kind, list);
    }

    std::vector<DeviceEntry> devices[3];
    Listener listener;
};

QStringList ids(const std::vector<DeviceEntry> &devices)
{
    QStringList out;
    for (const DeviceEntry &d : devices)
        out << QString::fromStdString(d.id);
    return out;
}

// Speakers have no virtual counterpart, so they yield an empty string, which the callers take as
// "none".
QString virtualOf(DeviceKind kind)
{
    return kind == DeviceKind::Camera ? kVirtualCameraId : kind == DeviceKind::Microphone ? kVirtualMicrophoneId
                                                                                          : QString();
}

// Adds a row for each kind with the expected list worked out: the real device if there is one,
// otherwise the virtual one if it is switched on and exists. With "on" and no real device, a
// camera row expects kVirtualCameraId and the speaker row an empty list.
void addKinds(const char *setting, bool virtualDevices, const char *real)
{
    const QStringList realIds = *real ? QStringList{QString::fromLatin1(real)} : QStringList();
    const struct
    {
        const char *name;
        DeviceKind kind;
    } kinds[] = {{"camera", DeviceKind::Camera}, {"microphone", DeviceKind::Microphone}, {"speaker", DeviceKind::Speaker}};
    for (const auto &k : kinds) {
        QStringList expected = realIds;
        if (expected.isEmpty() && virtualDevices && !virtualOf(k.kind).isEmpty())
            expected << virtualOf(k.kind);
        QTest::addRow("%s, %s, %s", setting, k.name, *real ? "a real one" : "none real")
            << virtualDevices << k.kind << realIds << expected;
    }
}

} // namespace

class TestZentraDeviceRegistry : public QObject
{
    Q_OBJECT

private slots:
    void listing_data();
    void listing();
    void virtualOnesGiveWayToRealOnes_data();
    void virtualOnesGiveWayToRealOnes();
    void theBuildSettingIsTheDefault();
};

void TestZentraDeviceRegistry::listing_data()
{
    QTest::addColumn<bool>("virtualDevices");
    QTest::addColumn<DeviceKind>("kind");
    QTest::addColumn<QStringList>("real");
    QTest::addColumn<QStringList>("expected");
    addKinds("on", true, "");
    addKinds("on", true, "pipewire:cam0");
    addKinds("off", false, "");
    addKinds("off", false, "pipewire:cam0");
}

void TestZentraDeviceRegistry::listing()
{
    QFETCH(bool, virtualDevices);
    QFETCH(DeviceKind, kind);
    QFETCH(QStringList, real);
    QFETCH(QStringList, expected);
    FakeSystem system;
    // Set before the registry exists, so the registry has to read the devices already there and
    // can't rely on being told.
    system.set(kind, real);
    DeviceRegistry registry(system, virtualDevices);

    QCOMPARE(ids(registry.list(kind)), expected);
    // value(0) is an empty string for an empty list, so with nothing listed the current device has
    // to be empty too.
    QCOMPARE(QString::fromStdString(registry.current(kind)), expected.value(0));
    // What is not listed cannot be chosen either.
    for (DeviceKind k : {DeviceKind::Camera, DeviceKind::Microphone}) {
        const std::string id = virtualOf(k).toStdString();
        const bool listed = expected.contains(virtualOf(k));
        QCOMPARE(registry.contains(kind, id), listed);
        QCOMPARE(registry.select(kind, id), listed);
    }
    // A refused choice must leave the current device as it was.
    QCOMPARE(QString::fromStdString(registry.current(kind)), expected.value(0));
}

void TestZentraDeviceRegistry::virtualOnesGiveWayToRealOnes_data()
{
    QTest::addColumn<bool>("virtualDevices");
    QTest::addColumn<DeviceKind>("kind");
    QTest::newRow("on, camera") << true << DeviceKind::Camera;
    QTest::newRow("on, microphone") << true << DeviceKind::Microphone;
    QTest::newRow("off, camera") << false << DeviceKind::Camera;
    QTest::newRow("off, microphone") << false << DeviceKind::Microphone;
}

void TestZentraDeviceRegistry::virtualOnesGiveWayToRealOnes()
{
    QFETCH(bool, virtualDevices);
    QFETCH(DeviceKind, kind);
    FakeSystem system;
    DeviceRegistry registry(system, virtualDevices);
    QStringList added, removed;
    registry.setListener([&](DeviceKind k, const DeviceChange &change) {
        // A failing QCOMPARE returns from the lambda only, but the test is still marked as failed.
        QCOMPARE(k, kind);
        for (const std::string &id : change.added)
            added << QString::fromStdString(id);
        for (const std::string &id : change.removed)
            removed << QString::fromStdString(id);
    });
    const QStringList standIn = virtualDevices ? QStringList{virtualOf(kind)} : QStringList();
    QCOMPARE(ids(registry.list(kind)), standIn);

    system.set(kind, {"real0"});
    QCOMPARE(ids(registry.list(kind)), QStringList{"real0"});
    // The real device becomes current without select() having been called.
    QCOMPARE(registry.current(kind), std::string("real0"));
    QCOMPARE(added, QStringList{"real0"});
    // The virtual device leaves as the real one arrives, and the listener hears of both. With the
    // setting off, nothing is removed.
    QCOMPARE(removed, standIn);

    // The listener appends, so the lists are emptied to show the second change alone.
    added.clear();
    removed.clear();
    system.set(kind, {});
    QCOMPARE(ids(registry.list(kind)), standIn);
    QCOMPARE(QString::fromStdString(registry.current(kind)), standIn.value(0));
    QCOMPARE(added, standIn);
    QCOMPARE(removed, QStringList{"real0"});
}

void TestZentraDeviceRegistry::theBuildSettingIsTheDefault()
{
    // The library and this test are compiled with the same setting.
    QCOMPARE(virtualDevicesBuiltIn(), static_cast<bool>(MERISK_VIRTUAL_DEVICES_OPTION));
    FakeSystem system;
    // No second argument, so the registry falls back on its default, the thing tested here.
    DeviceRegistry registry(system);
    const QStringList cameras = ids(registry.list(DeviceKind::Camera));
    const QStringList microphones = ids(registry.list(DeviceKind::Microphone));
    if (MERISK_VIRTUAL_DEVICES_OPTION) {
        QCOMPARE(cameras, QStringList{kVirtualCameraId});
        QCOMPARE(microphones, QStringList{kVirtualMicrophoneId});
    } else {
        QCOMPARE(cameras, QStringList());
        QCOMPARE(microphones, QStringList());
    }
}

QTEST_GUILESS_MAIN(TestZentraDeviceRegistry)
#include "tst_zentra_device_registry.moc"
