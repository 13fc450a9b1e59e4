/*
 * Holds one process-wide set of sign-in values behind a single mutex. Setters and getters pass the
 * mutex and their field to one of two small templates, which lock, copy and unlock, so a value is
 * stored or read whole. The lock spans one call, so values set by separate calls do not change as
 * a unit.
 */
#include "app_data_store.h"

AppDataStore &AppDataStore::instance()
{
    static AppDataStore store;
    return store;
}

namespace {
template <typename T>
void assign(std::mutex &mutex, T &field, const T &value)
{
    std::lock_guard<std::mutex> lock(mutex);
    field = value;
}

template <typename T>
T copy(std::mutex &mutex, const T &field)
{
    // The return value is copied from the field before the lock is released, so the caller's copy
    // never overlaps a write.
    std::lock_guard<std::mutex> lock(mutex);
    return field;
}
} // namespace

void AppDataStore::setLoginToken(const QByteArray &token) { assign(m_mutex, m_loginToken, token); }
QByteArray AppDataStore::loginToken() const { return copy(m_mutex, m_loginToken); }
void AppDataStore::setUserName(const QByteArray &name) { assign(m_mutex, m_userName, name); }
QByteArray AppDataStore::userName() const { return copy(m_mutex, m_userName); }
void AppDataStore::setUserId(const QByteArray &id) { assign(m_mutex, m_userId, id); }
QByteArray AppDataStore::userId() const { return copy(m_mutex, m_userId); }
void AppDataStore::setBid(const QByteArray &bid) { assign(m_mutex, m_bid, bid); }
QByteArray AppDataStore::bid() const { return copy(m_mutex, m_bid); }
void AppDataStore::setRtsInfo(const RtsInfo &info) { assign(m_mutex, m_rtsInfo, info); }
RtsInfo AppDataStore::rtsInfo() const { return copy(m_mutex, m_rtsInfo); }
void AppDataStore::setSceneList(const QList<QByteArray> &scenes) { assign(m_mutex, m_sceneList, scenes); }
QList<QByteArray> AppDataStore::sceneList() const { return copy(m_mutex, m_sceneList); }
