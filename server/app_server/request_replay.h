#pragma once

#include <QByteArray>
#include <QHash>
#include <QJsonObject>
#include <QString>
#include <QtGlobal>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace merisk {

// Answers to requests already handled, for a while, so that a request the
// client sends again after a time-out gets the same answer and changes
// nothing: a sign-in answered late must not create a second user, nor a
// feedback a second row. A retry that comes while the first attempt is
// still running waits for its answer. Only successful answers are kept;
// anything else runs again, having changed nothing. Bounded in time and in
// count. Thread-safe: HTTP workers call it at once.
class RequestReplay {
public:
    using Clock = std::function<qint64()>; // unix seconds

    struct Limits {
        // The client gives up after 4 attempts of 10 s with short pauses.
        qint64 windowSecs = 120;
        int maxAnswers = 2048;
        int maxWaitMs = 30000; // for a first attempt still running
    };

    explicit RequestReplay(Limits limits, Clock clock = {});

    // What identifies a request: its endpoint, event, device, request id and
    // content, which holds the login token and so names the user. The
    // client's retry sends the same envelope again; the sign-in, which has
    // no request id, is recognised by the rest. Empty when the envelope is
    // not one the handlers would run.
    static QByteArray keyOf(const QString &endpoint, const QJsonObject &envelope);

    // The stored answer for `key`, or the one `handle` gives. `busy` answers
    // a retry whose first attempt is still running after the longest wait.
    // A stored answer that `stillHolds` rejects is dropped and the request
    // runs anew.
    using Check = std::function<bool(const QJsonObject &answer)>;
    QJsonObject run(const QByteArray &key, const std::function<QJsonObject()> &handle, const QJsonObject &busy,
                    const Check &stillHolds = {});

    int storedAnswers() const;

private:
    struct Entry {
        bool done = false;
        QJsonObject answer;
        qint64 storedAt = 0;
    };

    void pruneLocked(qint64 now);

    const Limits m_limits;
    const Clock m_clock;
    mutable std::mutex m_mutex;
    std::condition_variable m_finished;
    QHash<QByteArray, Entry> m_entries;
    std::deque<std::pair<QByteArray, qint64>> m_order; // stored answers, oldest first
};

} // namespace merisk
