// The real client executable on a real X server: which window a start shows
// first, what it logs, that closing it ends the program, and that a saved
// sign-in goes home without a word to the app server. The test starts its
// own Xvfb and is skipped where there is none.
//
// The client keeps its settings file beside its executable, so every start
// runs a private copy of the executable, with a fresh home folder of its own.

#include "app/build_settings.h"
#include "app/settings_store.h"
#include "app/token_protector.h"
#include "xvfb_display.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QProcess>
#include <QRandomGenerator>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include <algorithm>
#include <memory>

#ifdef HAVE_X11
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#endif

namespace {

// Generous for a loaded machine; a start normally takes well under a second.
const int kWindowMs = 15000;
const int kExitMs = 5000;

const QString kLoginTitleEnglish = QStringLiteral("Log in");
const QString kLoginTitleChinese = QStringLiteral(u"登录");
// The home screen's title is the same in every language.
const QString kHomeTitle = QStringLiteral(u"场景选择");

const QString kSettingsFileName = QStringLiteral("MeriskDemo.ini");

// Stands in for the app server on the client's compiled-in port and counts
// what arrives. Every request gets a 405, which the connectivity probe
// takes as "reachable".
class RequestCounter : public QObject
{
public:
    RequestCounter()
    {
        connect(&m_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = m_server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onData(socket); });
            }
        });
    }

    bool listen(quint16 port) { return m_server.listen(QHostAddress::LocalHost, port); }
    QString errorString() const { return m_server.errorString(); }

    int count(const QString &method) const
    {
        return static_cast<int>(std::count_if(m_requestLines.cbegin(), m_requestLines.cend(), [&](const QString &line) {
            return line.startsWith(method + QLatin1Char(' '));
        }));
    }
    QStringList requestLines() const { return m_requestLines; }

private:
    void onData(QTcpSocket *socket)
    {
        QByteArray &buffer = m_buffers[socket];
        buffer += socket->readAll();
        const int headerEnd = buffer.indexOf("\r\n\r\n");
        if (headerEnd < 0)
            return;
        m_requestLines << QString::fromLatin1(buffer.left(buffer.indexOf("\r\n")));
        m_buffers.remove(socket);
        socket->write("HTTP/1.1 405 Method Not Allowed\r\nContent-Type: application/json\r\n"
                      "Content-Length: 2\r\nConnection: close\r\n\r\n{}");
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket *, QByteArray> m_buffers;
    QStringList m_requestLines;
};

} // namespace

class tst_ClientE2e : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void init();
    void cleanup();

    void firstStartShowsTheLoginPage_data();
    void firstStartShowsTheLoginPage();
    void savedLoginGoesStraightHome();
    void savedLoginSendsNothingAtStart();

#ifdef HAVE_X11
private:
    void startClient(const QString &language);
    // A viewable top-level window with this title; 0 once `timeoutMs` ran
    // out, the client ended, or a window titled `instead` showed up.
    Window waitForWindow(const QString &title, const QString &instead, int timeoutMs = kWindowMs);
    QStringList viewableTitles();
    QString titleOf(Window window);
    // What the window manager's close button does.
    void closeWindow(Window window);
    bool waitForExit(int timeoutMs = kExitMs);
    QString clientOutput();
    QString logText() const;
    QString settingsPath() const { return QDir(m_clientDir.path()).filePath(kSettingsFileName); }
    // Where the client, started with this home folder, keeps its token key:
    // asked of the same function the client asks, under the client's name
    // and configuration folder.
    QString clientKeyFile() const;
    void saveLogin(const QByteArray &token, const QByteArray &userId, const QByteArray &userName) const;

    XvfbDisplay m_xvfb;
    Display *m_display = nullptr;
    QTemporaryDir m_clientDir;
    QString m_client;
    std::unique_ptr<QTemporaryDir> m_home;
    std::unique_ptr<QProcess> m_process;
    QByteArray m_output;
#endif
};

#ifdef HAVE_X11

namespace {
// Windows come and go while the tree is read; an error about one that is
// gone must not end the test.
int ignoreXErrors(Display *, XErrorEvent *)
{
    return 0;
}
} // namespace

void tst_ClientE2e::initTestCase()
{
    if (XvfbDisplay::program().isEmpty())
        QSKIP("no Xvfb on this machine");
    XSetErrorHandler(ignoreXErrors);
    QString why;
    QVERIFY2(m_xvfb.start(&why), qPrintable(QStringLiteral("Xvfb did not start: ") + why));
    m_display = XOpenDisplay(m_xvfb.name().toLatin1().constData());
    QVERIFY2(m_display, qPrintable(QStringLiteral("cannot open display ") + m_xvfb.name()));

    QVERIFY(m_clientDir.isValid());
    m_client = QDir(m_clientDir.path()).filePath(QFileInfo(QStringLiteral(MERISK_CLIENT_PATH)).fileName());
    QVERIFY(QFile::copy(QStringLiteral(MERISK_CLIENT_PATH), m_client));
    QVERIFY(QFile::setPermissions(m_client, QFile::permissions(QStringLiteral(MERISK_CLIENT_PATH))));
}

void tst_ClientE2e::cleanupTestCase()
{
    if (m_display)
        XCloseDisplay(m_display);
    m_display = nullptr;
    m_xvfb.stop();
}

void tst_ClientE2e::init()
{
    m_home = std::make_unique<QTemporaryDir>();
    QVERIFY(m_home->isValid());
    QFile::remove(settingsPath());
    m_output.clear();
}

void tst_ClientE2e::cleanup()
{
    if (m_process && m_process->state() != QProcess::NotRunning) {
        m_process->kill();
        m_process->waitForFinished(kExitMs);
    }
    if (QTest::currentTestFailed())
        qInfo().noquote() << "client output:" << clientOutput();
    m_process.reset();
    // The client's windows go with its connection; the next start must not
    // find them.
    QTRY_VERIFY(viewableTitles().isEmpty());
}

void tst_ClientE2e::startClient(const QString &language)
{
    const QString home = m_home->path();
    const QString runtimeDir = home + QStringLiteral("/run");
    QVERIFY(QDir().mkpath(runtimeDir));
    QVERIFY(QFile::setPermissions(runtimeDir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

    // Nothing of the test's own environment: no offscreen platform, no
    // user folders but the fresh ones.
    QProcessEnvironment env;
    env.insert(QStringLiteral("PATH"), qEnvironmentVariable("PATH"));
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), home + QStringLiteral("/.cache"));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtimeDir);
    env.insert(QStringLiteral("DISPLAY"), m_xvfb.name());
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("LANG"), language);
    env.insert(QStringLiteral("LC_ALL"), language);
    // The engine library is found through the executable's run path; this
    // covers a run path relative to the original's folder.
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), QStringLiteral(MERISK_ENGINE_LIBRARY_DIR));

    m_process = std::make_unique<QProcess>();
    m_process->setProcessEnvironment(env);
    m_process->setWorkingDirectory(home);
    m_process->setProcessChannelMode(QProcess::MergedChannels);
    m_process->start(m_client, QStringList());
    QVERIFY2(m_process->waitForStarted(5000), qPrintable(m_process->errorString()));
}

QString tst_ClientE2e::titleOf(Window window)
{
    static const Atom netWmName = XInternAtom(m_display, "_NET_WM_NAME", False);
    static const Atom utf8String = XInternAtom(m_display, "UTF8_STRING", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char *data = nullptr;
    QString title;
    if (XGetWindowProperty(m_display, window, netWmName, 0, 1024, False, utf8String, &type, &format, &count, &after,
                           &data)
            == Success
        && data && type == utf8String && format == 8) {
        title = QString::fromUtf8(reinterpret_cast<const char *>(data), static_cast<int>(count));
    }
    if (data)
        XFree(data);
    if (title.isEmpty()) {
        char *name = nullptr;
        if (XFetchName(m_display, window, &name) && name) {
            title = QString::fromLocal8Bit(name);
            XFree(name);
        }
    }
    return title;
}

QStringList tst_ClientE2e::viewableTitles()
{
    QStringList titles;
    Window root = 0;
    Window parent = 0;
    Window *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count))
        return titles;
    for (unsigned int i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(m_display, children[i], &attributes) && attributes.map_state == IsViewable)
            titles << titleOf(children[i]);
    }
    if (children)
        XFree(children);
    return titles;
}

Window tst_ClientE2e::waitForWindow(const QString &title, const QString &instead, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    do {
        Window root = 0;
        Window parent = 0;
        Window *children = nullptr;
        unsigned int count = 0;
        Window found = 0;
        bool wrongWindow = false;
        if (XQueryTree(m_display, DefaultRootWindow(m_display), &root, &parent, &children, &count)) {
            for (unsigned int i = 0; i < count && !found; ++i) {
                XWindowAttributes attributes;
                if (!XGetWindowAttributes(m_display, children[i], &attributes) || attributes.map_state != IsViewable)
                    continue;
                const QString shown = titleOf(children[i]);
                if (shown == title)
                    found = children[i];
                wrongWindow = wrongWindow || shown == instead;
            }
            if (children)
                XFree(children);
        }
        if (found || wrongWindow)
            return found;
        if (m_process && m_process->state() == QProcess::NotRunning)
            return 0;
        QTest::qWait(20);
    } while (timer.elapsed() < timeoutMs);
    return 0;
}

void tst_ClientE2e::closeWindow(Window window)
{
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(m_display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(m_display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(m_display, window, False, NoEventMask, &event);
    XFlush(m_display);
}

bool tst_ClientE2e::waitForExit(int timeoutMs)
{
    return m_process->waitForFinished(timeoutMs);
}

QString tst_ClientE2e::clientOutput()
{
    if (m_process)
        m_output += m_process->readAll();
    return QString::fromLocal8Bit(m_output);
}

QString tst_ClientE2e::logText() const
{
    // One file per run; a fresh home folder has seen exactly one run.
    QStringList files;
    QDirIterator it(m_home->path(), {QStringLiteral("*_log.txt")}, QDir::Files | QDir::Hidden,
                    QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    if (files.size() != 1)
        return QStringLiteral("<%1 log files: %2>").arg(files.size()).arg(files.join(QLatin1Char(' ')));
    QFile file(files.first());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    if (QFileInfo(file).dir().dirName() != QLatin1String("merisk_log"))
        return QStringLiteral("<log file outside merisk_log: %1>").arg(files.first());
    return QString::fromUtf8(file.readAll());
}

QString tst_ClientE2e::clientKeyFile() const
{
    const QByteArray previousConfig = qgetenv("XDG_CONFIG_HOME");
    const QString previousName = QCoreApplication::applicationName();
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_home->path() + QStringLiteral("/.config")));
    // Without a name of its own the client goes by its executable's.
    QCoreApplication::setApplicationName(QFileInfo(m_client).fileName());
    const QString keyFile = TokenProtector::defaultKeyFile();
    QCoreApplication::setApplicationName(previousName);
    if (previousConfig.isNull())
        qunsetenv("XDG_CONFIG_HOME");
    else
        qputenv("XDG_CONFIG_HOME", previousConfig);
    return keyFile;
}

void tst_ClientE2e::saveLogin(const QByteArray &token, const QByteArray &userId, const QByteArray &userName) const
{
    const SettingsStore store(settingsPath(), TokenProtector(clientKeyFile()));
    store.setValue("info/login_token", token);
    store.setValue("info/user_id", userId);
    store.setValue("info/user_name", userName);
    // Sealed, so the client must find the key where the test put it.
    QSettings raw(settingsPath(), QSettings::IniFormat);
    QVERIFY(TokenProtector::isProtected(raw.value(QStringLiteral("info/login_token")).toString().toUtf8()));
    QCOMPARE(store.getValue("info/login_token"), token);
}

#else // HAVE_X11

void tst_ClientE2e::initTestCase()
{
    QSKIP("built without Xlib");
}

void tst_ClientE2e::cleanupTestCase() {}
void tst_ClientE2e::init() {}
void tst_ClientE2e::cleanup() {}

#endif // HAVE_X11

void tst_ClientE2e::firstStartShowsTheLoginPage_data()
{
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("title");

    QTest::newRow("English (United States)") << QStringLiteral("en_US.UTF-8") << kLoginTitleEnglish;
    QTest::newRow("Chinese (China)") << QStringLiteral("zh_CN.UTF-8") << kLoginTitleChinese;
    // No catalogue of its own: Chinese.
    QTest::newRow("German") << QStringLiteral("de_DE.UTF-8") << kLoginTitleChinese;
}

void tst_ClientE2e::firstStartShowsTheLoginPage()
{
#ifdef HAVE_X11
    QFETCH(QString, language);
    QFETCH(QString, title);

    startClient(language);
    const Window login = waitForWindow(title, kHomeTitle);
    QVERIFY2(login, qPrintable(QStringLiteral("windows: %1").arg(viewableTitles().join(QStringLiteral(", ")))));
    QVERIFY(!viewableTitles().contains(kHomeTitle));
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral(" Info: -----------app start")), kWindowMs);

    // The window manager's close button on the login page ends the program.
    closeWindow(login);
    QVERIFY2(waitForExit(), "the client still runs after its login page was closed");
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    const QStringList lines = logText().split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    QVERIFY(!lines.isEmpty());
    QVERIFY2(lines.first().endsWith(QStringLiteral(" Info: -----------app start")), qPrintable(lines.first()));
    QVERIFY2(lines.last().endsWith(QStringLiteral(" Info: -----------app quit")), qPrintable(lines.last()));
#endif
}

void tst_ClientE2e::savedLoginGoesStraightHome()
{
#ifdef HAVE_X11
    saveLogin("e2e-token-" + QByteArray::number(QRandomGenerator::global()->generate()), "4815162342", "Erin");

    startClient(QStringLiteral("en_US.UTF-8"));
    const Window homeWindow = waitForWindow(kHomeTitle, kLoginTitleEnglish);
    QVERIFY2(homeWindow, qPrintable(QStringLiteral("windows: %1").arg(viewableTitles().join(QStringLiteral(", ")))));
    QVERIFY(!viewableTitles().contains(kLoginTitleEnglish));
    // The saved token was readable: nothing complained about it.
    QTRY_VERIFY_WITH_TIMEOUT(logText().contains(QStringLiteral("-----------app start")), kWindowMs);
    QVERIFY2(!clientOutput().contains(QStringLiteral("token protection")), qPrintable(clientOutput()));

    // Closing the home screen ends the program and keeps the sign-in.
    closeWindow(homeWindow);
    QVERIFY2(waitForExit(), "the client still runs after its home screen was closed");
    QCOMPARE(m_process->exitStatus(), QProcess::NormalExit);
    QCOMPARE(m_process->exitCode(), 0);
    QVERIFY(logText().trimmed().endsWith(QStringLiteral(" Info: -----------app quit")));
    const SettingsStore store(settingsPath(), TokenProtector(clientKeyFile()));
    QVERIFY(store.getValue("info/login_token").startsWith("e2e-token-"));
    QCOMPARE(store.getValue("info/user_name"), QByteArray("Erin"));
#endif
}

void tst_ClientE2e::savedLoginSendsNothingAtStart()
{
#ifdef HAVE_X11
    const QUrl appServer(QString::fromLatin1(hux::build::kAppServerUrl));
    if (appServer.host() != QLatin1String("127.0.0.1") && appServer.host() != QLatin1String("localhost"))
        QSKIP("the client was built for an app server off this machine; its traffic cannot be watched here");
    RequestCounter counter;
    if (!counter.listen(static_cast<quint16>(appServer.port(80))))
        QSKIP(qPrintable(QStringLiteral("the client's compiled-in app server port %1 is in use here (%2); "
                                        "cannot watch what the client sends at start")
                             .arg(appServer.port(80))
                             .arg(counter.errorString())));

    saveLogin("e2e-token-" + QByteArray::number(QRandomGenerator::global()->generate()), "4815162342", "Erin");
    startClient(QStringLiteral("en_US.UTF-8"));
    QVERIFY(waitForWindow(kHomeTitle, kLoginTitleEnglish));

    // The connectivity probe, a GET every few seconds, shows that the client
    // does reach this port; by then any request of the start would have come.
    QTRY_VERIFY_WITH_TIMEOUT(counter.count(QStringLiteral("GET")) >= 1, 3 * 3000);
    const QString seen = counter.requestLines().join(QStringLiteral("; "));
    QVERIFY2(counter.count(QStringLiteral("POST")) == 0, qPrintable(seen));
    for (const QString &line : counter.requestLines())
        QVERIFY2(line.startsWith(QStringLiteral("GET /merisk_demo/login ")), qPrintable(seen));
#endif
}

QTEST_GUILESS_MAIN(tst_ClientE2e)
#include "tst_client_e2e.moc"
