#pragma once

// Helpers shared by the tests of the call pages and the page manager: a
// session on a loopback HTTP server with the engine's messaging up (fake
// engine), the app server's answers delivered the way the engine delivers
// them, and the toasts and modal dialogs the pages put on screen.

#include "app/app_data_store.h"
#include "app/build_settings.h"
#include "app/catalogue.h"
#include "app/component_registry.h"
#include "engine/rtc_engine_wrap.h"
#include "scenes/videocall/call_signaling.h"
#include "scenes/videocall/call_state.h"
#include "scenes/videocall/video_call_rtc_engine_wrap.h"
#include "session/session_base.h"
#include "tests/fakes/fake_engine.h"
#include "tests/session/canned_http_server.h"
#include "ui/common/toast.h"

#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLocale>
#include <QStandardPaths>
#include <QTimer>
#include <QTranslator>
#include <QtTest>

#include <algorithm>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace QTest {
template <>
inline char *toString(const std::string &text)
{
    return qstrdup(text.c_str());
}
} // namespace QTest

namespace call_test {

inline constexpr char kLoginToken[] = "LOGIN-VC";
inline constexpr char kLocalUser[] = "u-me";
inline constexpr char kLocalName[] = "Me";
// Long enough that no connectivity probe runs during a test.
inline constexpr int kNoProbe = 3600 * 1000;

inline QByteArray json(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

inline QByteArray joinRtsAnswer(int code = 200)
{
    return json({{"code", code},
                 {"message", code == 200 ? "ok" : "refused"},
                 {"response", QJsonObject{{"app_id", "app-vc"},
                                          {"rtm_token", "RTM-VC"},
                                          {"server_url", "rts://app-server"},
                                          {"server_signature", "SIG-VC"},
                                          {"bid", "bid-vc"}}}});
}

// Runs what the engine wrapper and the session posted, a few rounds deep.
inline void settle()
{
    for (int i = 0; i < 4; ++i) {
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }
}

// English texts for the common catalogue; the scene installs its own
// catalogue for the default locale, English as well then.
inline void installEnglish()
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    static QTranslator translator;
    static const bool loaded = hux::loadCatalogue(translator, QStringLiteral("common"),
                                                  QStringLiteral(":/translations"),
                                                  QLocale(QLocale::English, QLocale::UnitedStates));
    if (loaded)
        QCoreApplication::installTranslator(&translator);
}

inline bool sessionRegistered()
{
    try {
        hux::ComponentRegistry::instance().getComponent(HUX_COMPONENT_KEY(hux::SessionBase));
        return true;
    } catch (const std::out_of_range &) {
        return false;
    }
}

// The signed-in user of the tests, in the data store and the call state.
inline void signIn()
{
    AppDataStore &store = AppDataStore::instance();
    store.setLoginToken(kLoginToken);
    store.setUserId(kLocalUser);
    store.setUserName(kLocalName);
    videocall::CallState &state = videocall::CallState::instance();
    state.local_user_id = kLocalUser;
    state.user_name = kLocalName;
}

// The session the scene finds in the registry, talking to `server`.
inline void registerSession(const CannedHttpServer &server,
                            const HttpOptions &httpOptions = *HttpOptions::defaults())
{
    if (sessionRegistered())
        return;
    auto session = std::make_shared<hux::SessionBase>(server.url(), kNoProbe, httpOptions);
    session->setUserId(kLocalUser);
    session->setLoginToken(kLoginToken);
    hux::ComponentRegistry::instance().registerComponent(HUX_COMPONENT_KEY(hux::SessionBase), session);
}

// Brings the messaging channel and the media controller up, as the scene's
// opening does.
inline bool bringUpScene()
{
    if (!RtcEngineWrap::instance().engine()) {
        bool ready = false;
        videocall::joinScene([&ready] { ready = true; });
        QElapsedTimer clock;
        clock.start();
        while (!ready && clock.elapsed() < 5000)
            QTest::qWait(10);
        if (!ready)
            return false;
    }
    VideoCallRtcEngineWrap::instance().setUp();
    return true;
}

// The RTS envelopes handed to the engine so far, oldest first.
inline QList<QJsonObject> sentEnvelopes()
{
    QList<QJsonObject> envelopes;
    for (const std::string &text : zentra_fake::sentServerMessages())
        envelopes << QJsonDocument::fromJson(QByteArray::fromStdString(text)).object();
    return envelopes;
}

inline QStringList sentEvents()
{
    QStringList events;
    for (const QJsonObject &envelope : sentEnvelopes())
        events << envelope.value("event_name").toString();
    return events;
}

inline QJsonObject lastEnvelope(const QString &event)
{
    const QList<QJsonObject> all = sentEnvelopes();
    for (auto it = all.crbegin(); it != all.crend(); ++it) {
        if (it->value("event_name").toString() == event)
            return *it;
    }
    return {};
}

inline QJsonObject contentOf(const QJsonObject &envelope)
{
    return QJsonDocument::fromJson(envelope.value("content").toString().toUtf8()).object();
}

// A text from the app server, as the engine delivers it: from its worker.
inline void deliverFromServer(const QJsonObject &message)
{
    zentra_fake::FakeEngine *engine = zentra_fake::engine();
    if (!engine)
        return;
    const std::string text = json(message).toStdString();
    engine->fireOnWorker([text](zentra::IRTCVideoEventHandler *handler, zentra_fake::Scratch &scratch) {
        handler->onMessageReceived(scratch.text(hux::build::kAppServerUid), scratch.text(text));
    });
}

inline void answer(const QJsonObject &envelope, int code, const QJsonObject &response = {},
                   const QString &message = QStringLiteral("server says no"))
{
    deliverFromServer({{"message_type", "return"},
                       {"request_id", envelope.value("request_id").toString()},
                       {"code", code},
                       {"message", message},
                       {"response", response}});
}

inline void inform(const QString &event, const QJsonObject &data)
{
    deliverFromServer({{"message_type", "inform"}, {"event", event}, {"data", data}});
}

inline QStringList visibleToastTexts()
{
    QStringList texts;
    for (QWidget *window : QApplication::topLevelWidgets()) {
        auto *toast = qobject_cast<Toast *>(window);
        if (toast && toast->isVisible()) {
            const auto *label = toast->findChild<QLabel *>(QStringLiteral("lbl_text"));
            texts << (label ? label->text() : QString());
        }
    }
    return texts;
}

inline void deleteToasts()
{
    for (QWidget *window : QApplication::topLevelWidgets()) {
        if (auto *toast = qobject_cast<Toast *>(window))
            delete toast;
    }
}

// Runs `act` on the next modal dialog as soon as it is up, from inside its
// own event loop. Gives up after `timeoutMs`.
inline void whenModal(std::function<void(QDialog *)> act, int timeoutMs = 3000)
{
    auto *poll = new QTimer;
    auto started = std::make_shared<QElapsedTimer>();
    started->start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, act, started, timeoutMs] {
        auto *dialog = qobject_cast<QDialog *>(QApplication::activeModalWidget());
        if (dialog && dialog->isVisible()) {
            poll->stop();
            poll->deleteLater();
            act(dialog);
        } else if (started->elapsed() > timeoutMs) {
            poll->stop();
            poll->deleteLater();
        }
    });
    poll->start(10);
}

// Engine calls whose log entry starts with `prefix` (countCalls() only takes
// a prefix that ends at the parenthesis).
inline int countCallsStartingWith(const std::string &prefix)
{
    const std::vector<std::string> all = zentra_fake::calls();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string &call) {
        return call.compare(0, prefix.size(), prefix) == 0;
    }));
}

// Types `text` into `widget` key by key, as a user would; "\b" is Backspace.
inline void typeText(QWidget *widget, const QString &text)
{
    for (const QChar c : text) {
        if (c == QLatin1Char('\b'))
            QTest::keyClick(widget, Qt::Key_Backspace);
        else
            QTest::sendKeyEvent(QTest::Click, widget, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Camera and microphone of a test machine with both attached.
inline void attachDevices()
{
    zentra_fake::setCameras({{"Camera A", "cam-a", true}, {"Camera B", "cam-b", true}}, "cam-a");
    zentra_fake::setMicrophones({{"Mic A", "mic-a", true}, {"Mic B", "mic-b", true}}, "mic-a");
}

} // namespace call_test
