#pragma once

#include <QByteArray>
#include <QList>

#include <mutex>

// Credentials for the engine's real-time messaging, as the app server hands them out.
struct RtsInfo
{
    QByteArray app_id;
    QByteArray rtm_token;
    QByteArray server_url;
    QByteArray server_signature;
};

// Who is signed in and how to reach the app server's messaging. Writers store
// into it and readers copy out of it; nobody holds a reference into it.
class AppDataStore
{
public:
    static AppDataStore &instance();

    void setLoginToken(const QByteArray &token);
    QByteArray loginToken() const;
    void setUserName(const QByteArray &name);
    QByteArray userName() const;
    void setUserId(const QByteArray &id);
    QByteArray userId() const;
    void setBid(const QByteArray &bid);
    QByteArray bid() const;
    void setRtsInfo(const RtsInfo &info);
    RtsInfo rtsInfo() const;
    void setSceneList(const QList<QByteArray> &scenes);
    QList<QByteArray> sceneList() const;

private:
    AppDataStore() = default;

    mutable std::mutex m_mutex;
    QByteArray m_loginToken;
    QByteArray m_userName;
    QByteArray m_userId;
    QByteArray m_bid;
    RtsInfo m_rtsInfo;
    QList<QByteArray> m_sceneList;
};
