// A benchmark, not a test: the CPU of the engine's camera capture from a
// 640x360, 15 fps PipeWire camera node, beside a bare GStreamer pipeline
// taking the same node's frames as they come, one after the other in one
// run. The sound and picture servers are this program's own, under a
// runtime folder of its own. Prints one line per pipeline.

#include "zentra/src/capture_source.h"
#include "zentra/src/device_monitor.h"
#include "zentra/src/devices.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <sys/resource.h>

#include <atomic>
#include <cstdio>
#include <functional>

Q_LOGGING_CATEGORY(lcZentra, "zentra")

using namespace zentra::internal;

namespace {

// Length of each measured window. With the second left out before it, three pipelines take about
// 33 seconds.
constexpr int kSeconds = 10;
// The camera's node name, the device id looked up in the list and the bare pipeline's target are
// all made from this, so they cannot drift apart.
const char *const kNode = "merisk_bench_camera";

// User plus system time of this process with all its threads, so GStreamer's streaming threads
// count. The camera and the servers are child processes and stay out of the figure.
double cpuSeconds()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Tests the condition before the clock, so it is tried at least once even with a limit of 0. It
// blocks the calling thread and runs no event loop, so a condition must do its own waiting or
// polling.
bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QThread::msleep(50);
    }
    return true;
}

// Runs on a streaming thread, hence the atomic counter. The sample has to be pulled and released
// at once, or the sink's queue would grow and hold on to the frames' buffers.
GstFlowReturn counted(GstAppSink *sink, gpointer frames)
{
    if (GstSample *s = gst_app_sink_pull_sample(sink))
        gst_sample_unref(s);
    ++*static_cast<std::atomic<int> *>(frames);
    return GST_FLOW_OK;
}

// CPU share of one core and frames a second while the pipeline runs; the
// first second, its start, is left out.
void measure(const char *what, GstElement *pipeline)
{
    // A pipeline that cannot be built costs only its own line; the other measurements still run.
    if (!pipeline) {
        std::printf("%-34s cannot be built\n", what);
        return;
    }
    std::atomic<int> frames{0};
    // Each pipeline handed in must name its appsink "out". The lookup returns a reference, which
    // is given back below.
    GstElement *out = gst_bin_get_by_name(GST_BIN(pipeline), "out");
    GstAppSinkCallbacks callbacks = {};
    callbacks.new_sample = &counted;
    gst_app_sink_set_callbacks(GST_APP_SINK(out), &callbacks, &frames, nullptr);
    gst_element_set_state(pipeline, GST_STATE_PLAYING);
    QThread::sleep(1);
    const double cpuBefore = cpuSeconds();
    const int framesBefore = frames;
    QElapsedTimer t;
    t.start();
    QThread::sleep(kSeconds);
    // Uses the time that really passed, since a sleep may last longer than asked. For example, 1.2
    // s of CPU and 150 frames in 10 s give 12 % and 15 frames/s.
    const double seconds = t.elapsed() / 1000.0;
    const double cpu = 100.0 * (cpuSeconds() - cpuBefore) / seconds;
    const double fps = (frames - framesBefore) / seconds;
    // Stops the streaming threads before this function returns, because the callbacks point to the
    // counter on its stack. GStreamer also requires this state before the last reference goes.
    gst_element_set_state(pipeline, GST_STATE_NULL);
    gst_object_unref(out);
    // The pipeline is owned here from the call on, so callers must not use it afterwards.
    gst_object_unref(pipeline);
    std::printf("%-34s CPU %5.1f %% of a core, %5.1f frames/s\n", what, cpu, fps);
    std::fflush(stdout);
}

bool start(QProcess &p, const QString &program, const QStringList &args, const QProcessEnvironment &env)
{
    p.setProcessEnvironment(env);
    // Passes on only the child's error output. Its standard output stays readable here, which is
    // how the bus address arrives.
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(program, args);
    return p.waitForStarted(5000);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    for (const char *tool : {"dbus-daemon", "pipewire", "wireplumber", "gst-launch-1.0"}) {
        if (QStandardPaths::findExecutable(QString::fromLatin1(tool)).isEmpty()) {
            std::fprintf(stderr, "no %s on this machine\n", tool);
            return 1;
        }
    }
    // Declared before the processes, so the folder is removed only after their destructors have
    // ended any that still run, also on the early returns.
    QTemporaryDir dir;
    const QString runtime = dir.filePath("run");
    QDir().mkpath(runtime);
    QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_RUNTIME_DIR", runtime);
    env.insert("PIPEWIRE_RUNTIME_DIR", runtime);
    env.insert("HOME", dir.path());
    // Left in place, this variable could lead a child to the sound server of the desktop session.
    env.remove("PULSE_SERVER");

    QProcess bus, pipewire, sessionManager, camera;
    // The bus comes first because the others need its address, which it prints as a line on
    // standard output.
    if (!start(bus, "dbus-daemon", {"--session", "--nofork", "--nopidfile", "--print-address=1"}, env)
        || !waitUntil([&] { return bus.waitForReadyRead(50) || bus.canReadLine(); }, 5000))
        return 1;
    // Has to happen before the next start, as each child gets a copy of the environment as it is
    // at that moment.
    env.insert("DBUS_SESSION_BUS_ADDRESS", QString::fromUtf8(bus.readLine().trimmed()));
    // The socket file shows that PipeWire accepts clients; the session manager connects to it and
    // so starts after it.
    if (!start(pipewire, "pipewire", {}, env)
        || !waitUntil([&] { return QFileInfo::exists(runtime + "/pipewire-0"); }, 5000)
        || !start(sessionManager, "wireplumber", {}, env)) {
        std::fprintf(stderr, "pipewire does not start here\n");
        return 1;
    }
    // With mode=provide the sink offers itself as a source node, and is-live keeps the test
    // picture at 15 frames a second in real time.
    if (!start(camera, "gst-launch-1.0",
               {"-q", "videotestsrc", "is-live=true", "pattern=smpte", "!",
                "video/x-raw,format=I420,width=640,height=360,framerate=15/1", "!", "pipewiresink", "mode=provide",
                QStringLiteral("stream-properties=props,media.class=Video/Source,media.type=Video,"
                               "media.category=Capture,media.role=Camera,node.name=%1,node.description=BenchCamera")
                    .arg(kNode)},
               env))
        return 1;
    // This process has to look at the same private servers, so the variables are set before
    // GStreamer and the device list are first used.
    for (const char *name : {"XDG_RUNTIME_DIR", "PIPEWIRE_RUNTIME_DIR", "DBUS_SESSION_BUS_ADDRESS"})
        qputenv(name, env.value(QString::fromLatin1(name)).toUtf8());
    gst_init(&argc, &argv);

    const std::string id = std::string("pipewire:") + kNode;
    SystemDevices &devices = SystemDevices::instance();
    // The node appears some time after its process has started, so the list is polled.
    const bool listed = waitUntil([&] {
        for (const DeviceEntry &d : devices.list(DeviceKind::Camera))
            if (d.id == id)
                return true;
        return false;
    }, 5000);
    if (!listed) {
        std::fprintf(stderr, "the camera node is not seen\n");
        return 1;
    }

    std::printf("capture of a 640x360 15 fps PipeWire camera, %d s each\n", kSeconds);
    CameraRequest request;
    request.device = id;
    request.width = 640;
    request.height = 360;
    request.frameRate = 15;
    measure("engine capture", buildCameraPipeline(request));
    // The same request is used again, so the two engine lines differ only in the beauty settings.
    request.beauty.whitening = 0.5f;
    request.beauty.smoothing = 0.5f;
    measure("engine capture, beauty on", buildCameraPipeline(request));
    // With sync=false the sink hands frames over as they arrive and does not wait for their
    // timestamps.
    const QByteArray bare = QByteArray("pipewiresrc target-object=") + kNode
        + " do-timestamp=true ! video/x-raw,format=I420,width=640,height=360 ! appsink name=out sync=false";
    measure("bare pipewiresrc ! appsink", gst_parse_launch(bare.constData(), nullptr));

    // Ends the children in reverse order of their start, so that each server outlives its clients;
    // one that ignores the request for 3 seconds is killed.
    for (QProcess *p : {&camera, &sessionManager, &pipewire, &bus}) {
        p->terminate();
        if (!p->waitForFinished(3000))
            p->kill();
    }
    return 0;
}
