/*
 * Keeps one entry per request key, so that a repeat can be answered without running its handler
 * twice. run() finds the entry, waits on it while it is unfinished, or inserts one and calls the
 * handler with the lock released. m_entries holds running and finished requests, m_order only the
 * finished ones by age, and m_mutex guards both. pruneLocked() walks m_order, so a running request
 * is never dropped by age or count.
 */
#include "server/app_server/request_replay.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QJsonValue>
#include <QLoggingCategory>

#include <chrono>
#include <utility>

Q_LOGGING_CATEGORY(lcReplay, "merisk.app_server.replay")

namespace merisk {
namespace {

constexpr int kOk = 200;

} // namespace

RequestReplay::RequestReplay(Limits limits, Clock clock)
    : m_limits(limits)
    , m_clock(clock ? std::move(clock) : Clock([] { return QDateTime::currentSecsSinceEpoch(); }))
{
}

QByteArray RequestReplay::keyOf(const QString &endpoint, const QJsonObject &envelope)
{
    const char *const fields[] = {"event_name", "device_id", "request_id", "content"};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(endpoint.toUtf8());
    for (const char *field : fields) {
        const QJsonValue value = envelope.value(QLatin1String(field));
        // A missing field counts as an empty string, but a null, number or object gives the empty
        // key. run() treats that key like any other, so a caller has to test for it first.
        if (!value.isString() && !value.isUndefined())
            return QByteArray();
        if ((qstrcmp(field, "event_name") == 0 || qstrcmp(field, "content") == 0) && value.toString().isEmpty())
            return QByteArray();
        const QByteArray utf8 = value.toString().toUtf8();
        // Lengths first, so that no two envelopes run together into one key.
        hash.addData(QByteArray::number(utf8.size()) + ':');
        // Device "ab" with request id "c" adds 2:ab1:c, while "a" with "bc" adds 1:a2:bc.
        hash.addData(utf8);
    }
    return hash.result();
}

QJsonObject RequestReplay::run(const QByteArray &key, const std::function<QJsonObject()> &handle,
                               const QJsonObject &busy, const Check &stillHolds)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    pruneLocked(m_clock());
    auto it = m_entries.find(key);
    if (it != m_entries.end() && !it->done) {
        // The key is looked up afresh on each wake-up, since the hash may have changed while the
        // lock was released. A missing entry means that the first attempt failed; one waiter then
        // inserts its own entry and the others go on waiting for that.
        const bool settled = m_finished.wait_for(lock, std::chrono::milliseconds(m_limits.maxWaitMs), [&] {
            const auto e = m_entries.constFind(key);
            return e == m_entries.constEnd() || e->done;
        });
        if (!settled)
            return busy;
        it = m_entries.find(key);
    }
    if (it != m_entries.end()) {
        // Called with m_mutex held, so the check must not call back into this object.
        if (!stillHolds || stillHolds(it->answer)) {
            qCInfo(lcReplay) << "a request handled before came again; it gets the same answer";
            return it->answer;
        }
        m_entries.erase(it);
    }
    // Ours to run; a retry meanwhile waits for it.
    m_entries.insert(key, Entry());
    lock.unlock();
    const QJsonObject answer = handle();
    lock.lock();
    if (answer.value(QStringLiteral("code")).toInt() == kOk) {
        const qint64 now = m_clock();
        // Looked up again because other threads may have changed the hash while the handler ran.
        Entry &entry = m_entries[key];
        entry.done = true;
        entry.answer = answer;
        entry.storedAt = now;
        m_order.emplace_back(key, now);
        pruneLocked(now);
    } else {
        m_entries.remove(key);
    }
    lock.unlock();
    m_finished.notify_all();
    return answer;
}

void RequestReplay::pruneLocked(qint64 now)
{
    // With a window of 120, an answer stored at 1000 goes once the clock reads 1120. With room for
    // 2048, the 2049th pushes out the oldest.
    while (!m_order.empty()
           && (m_order.front().second + m_limits.windowSecs <= now
               || static_cast<int>(m_order.size()) > m_limits.maxAnswers)) {
        const auto e = m_entries.find(m_order.front().first);
        // A key stored again later has a newer entry of its own.
        if (e != m_entries.end() && e->done && e->storedAt == m_order.front().second)
            m_entries.erase(e);
        m_order.pop_front();
    }
}

int RequestReplay::storedAnswers() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return static_cast<int>(m_order.size());
}

} // namespace merisk
