#pragma once

#include "bot_messages.h"
#include "bot_options.h"

#include "zentra/rtc_video.h"

#include <QByteArray>
#include <QMap>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <cstdint>
#include <functional>

class HttpReply;

namespace zentrabot {

// One headless participant: signs in over HTTP like the client, brings up
// the messaging channel, asks the app server for the room, joins the engine
// room with the generated picture and tone, optionally shares the engine's
// generated screen, and leaves after the given time.
//
// Progress goes to stdout, one "zentra-bot: ..." line per step; failures go
// to stderr. No token, signature or message body is ever printed.
//
// Engine handlers run on engine threads: each copies what it got and hands
// the rest to this object's thread.
class ZentraBot : public QObject, public zentra::IRTCVideoEventHandler, public zentra::IRTCRoomEventHandler
{
    Q_OBJECT
public:
    enum ExitCode { kExitOk = 0, kExitUsage = 1, kExitFailed = 2 };

    explicit ZentraBot(BotOptions options, QObject *parent = nullptr);
    ~ZentraBot() override;

    void start();
    // Ends the stay early (a signal, or the server closing the room).
    void leave();

signals:
    void finished(int exitCode);

private:
    using AnswerHandler = std::function<void(const ServerMessage &)>;

    void signIn();
    void onSignedIn(const HttpReply &reply);
    void onRtsJoined(const HttpReply &reply);
    void startEngine();
    void handleLogin(int error);
    void handleServerParams(int error);
    void clearUser();
    void joinCallRoom();
    void joinEngineRoom();
    void onRoomState(const QString &roomId, int state);
    void startSharing();
    void shareScreen();
    void stopSharing();
    void leaveEngineRoom();
    void closeEngine();

    void request(const QString &eventName, const QJsonObject &content, AnswerHandler onAnswer);
    void onServerText(const QString &from, const QByteArray &text);
    void onSendResult(int64_t msgid, int error);

    // Runs `step` on this object's thread, later.
    void post(std::function<void()> step);
    // The step now waited for must end within `ms`, else the run fails.
    void expectWithin(int ms, const QString &what);
    void stepDone();
    void fail(const QString &why);
    void finish(int exitCode);
    void say(const QString &line) const;
    void complain(const QString &line) const;

    // zentra::IRTCVideoEventHandler, on engine threads.
    void onLoginResult(const char *uid, int error_code, int elapsed) override;
    void onServerParamsSetResult(int error) override;
    void onMessageReceived(const char *uid, const char *message) override;
    void onServerMessageSendResult(int64_t msgid, int error, const zentra::ServerACKMsg &msg) override;
    void onRemoteAudioPropertiesReport(const zentra::RemoteAudioPropertiesInfo *audio_properties_infos,
                                       int audio_properties_info_number, int total_remote_volume) override;
    void onFirstRemoteVideoFrameDecoded(const zentra::RemoteStreamKey &key, const zentra::VideoFrameInfo &info) override;
    void onVideoDeviceStateChanged(const char *device_id, zentra::RTCVideoDeviceType device_type,
                                   zentra::MediaDeviceState device_state, zentra::MediaDeviceError device_error) override;

    // zentra::IRTCRoomEventHandler, on engine threads.
    void onRoomStateChanged(const char *room_id, const char *uid, int state, const char *extra_info) override;
    void onUserJoined(const zentra::UserInfo &user_info, int elapsed) override;
    void onUserLeave(const char *uid, zentra::UserOfflineReason reason) override;
    void onUserPublishScreen(const char *uid, zentra::MediaStreamType type) override;
    void onUserUnpublishScreen(const char *uid, zentra::MediaStreamType type,
                               zentra::StreamRemoveReason reason) override;
    void onRemoteStreamStats(const zentra::RemoteStreamStats &stats) override;

    BotOptions m_options;
    SignIn m_signIn;
    RtsCredentials m_credentials;
    RtsIdentity m_identity;
    QString m_rtcToken;
    zentra::IRTCVideo *m_engine = nullptr;
    zentra::IRTCRoom *m_room = nullptr;

    QMap<QString, AnswerHandler> m_pending;
    QMap<int64_t, QString> m_sentEvents;
    QTimer m_watchdog;
    QString m_waitingFor;
    QTimer m_stay;
    bool m_serverParamsAccepted = false;
    bool m_inRoom = false;
    bool m_sharing = false;
    bool m_leaving = false;
    bool m_finished = false;
    // Who was already heard or seen, so that each is reported once.
    QSet<QString> m_heard;
    QSet<QString> m_seen;
};

} // namespace zentrabot
