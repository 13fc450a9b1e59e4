/*
 * Turns the text of /proc into one SysStats record of CPU and memory use. CPU shares come from
 * differences between two readings of tick counters: the constructor takes the first reading, and
 * sample() compares a new one with it and keeps the new one as the next baseline. Memory figures
 * are read afresh and need no earlier state. The baseline is kept in plain members without a lock,
 * so calls on one sampler must not overlap.
 */
#include "sys_stats.h"

#include <QFile>
#include <QList>
#include <QThread>

#include <algorithm>

#include <unistd.h>

namespace zentra::internal {

namespace {

QByteArray readProc(const char *path)
{
    QFile file(QString::fromLatin1(path));
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return file.readAll();
}

unsigned long long processTicks()
{
    // Fields after the command name, which may hold blanks and parentheses.
    const QByteArray stat = readProc("/proc/self/stat");
    const int close = stat.lastIndexOf(')');
    if (close < 0)
        return 0;
    const QList<QByteArray> fields = stat.mid(close + 2).split(' ');
    // utime and stime are fields 14 and 15 of the whole line, 12 and 13 here.
    if (fields.size() < 13)
        return 0;
    // Index 0 is field 3 of the whole line, so indexes 11 and 12 are fields 14 and 15.
    return fields[11].toULongLong() + fields[12].toULongLong();
}

void machineTicks(unsigned long long *total, unsigned long long *idle)
{
    *total = 0;
    *idle = 0;
    const QByteArray stat = readProc("/proc/stat");
    const int end = stat.indexOf('\n');
    // The line has two blanks after "cpu". simplified() folds them; otherwise split() would give
    // an empty field and move idle away from index 4.
    const QList<QByteArray> fields = stat.left(end).simplified().split(' ');
    if (fields.size() < 5 || fields[0] != "cpu")
        return;
    for (int i = 1; i < fields.size(); ++i)
        *total += fields[i].toULongLong();
    *idle = fields[4].toULongLong() + (fields.size() > 5 ? fields[5].toULongLong() : 0);
}

unsigned long long meminfoKb(const QByteArray &meminfo, const char *key)
{
    const int at = meminfo.indexOf(key);
    if (at < 0)
        return 0;
    const int end = meminfo.indexOf('\n', at);
    const QByteArray line = meminfo.mid(at, end - at).simplified();
    const QList<QByteArray> parts = line.split(' ');
    return parts.size() >= 2 ? parts[1].toULongLong() : 0;
}

} // namespace

SysStatsSampler::SysStatsSampler()
{
    m_lastProcessTicks = processTicks();
    machineTicks(&m_lastTotalTicks, &m_lastIdleTicks);
}

SysStats SysStatsSampler::sample()
{
    SysStats s;
    s.cpu_cores = static_cast<unsigned int>(QThread::idealThreadCount());

    const unsigned long long process = processTicks();
    unsigned long long total = 0;
    unsigned long long idle = 0;
    machineTicks(&total, &idle);
    // Unsigned: a total below the baseline, such as 0 after a failed read, wraps to a huge number,
    // which the second half of the next test rejects.
    const unsigned long long dTotal = total - m_lastTotalTicks;
    if (dTotal > 0 && total >= m_lastTotalTicks) {
        // /proc/stat sums all cores, /proc/self/stat counts per core, in the
        // same clock ticks; both ratios are of the whole machine.
        s.cpu_app_usage = static_cast<double>(process - m_lastProcessTicks) / dTotal;
        // With 400 ticks passed and 300 of them idle this gives 0.25.
        s.cpu_total_usage = 1.0 - static_cast<double>(idle - m_lastIdleTicks) / dTotal;
    }
    m_lastProcessTicks = process;
    m_lastTotalTicks = total;
    m_lastIdleTicks = idle;

    const QList<QByteArray> statm = readProc("/proc/self/statm").split(' ');
    const long page = sysconf(_SC_PAGESIZE);
    const unsigned long long rssBytes = statm.size() > 1 ? statm[1].toULongLong() * static_cast<unsigned long long>(page) : 0;
    s.memory_usage = rssBytes / (1024.0 * 1024.0);

    const QByteArray meminfo = readProc("/proc/meminfo");
    const unsigned long long totalKb = meminfoKb(meminfo, "MemTotal:");
    const unsigned long long availableKb = meminfoKb(meminfo, "MemAvailable:");
    s.full_memory = totalKb * 1024;
    s.free_memory = availableKb * 1024;
    // min() keeps the unsigned difference from wrapping should more be available than the total.
    s.total_memory_usage = (totalKb - std::min(totalKb, availableKb)) * 1024;
    if (s.full_memory > 0) {
        s.memory_ratio = static_cast<double>(rssBytes) / s.full_memory;
        s.total_memory_ratio = static_cast<double>(s.total_memory_usage) / s.full_memory;
    }
    return s;
}

} // namespace zentra::internal
