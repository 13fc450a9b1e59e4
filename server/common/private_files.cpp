/*
 * Estimates how varied a signing key is and restricts access to sensitive files through POSIX
 * modes. The file functions return false and fill in the error text on failure.
 */
#include "server/common/private_files.h"

#include <QFile>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace merisk {
namespace {

// Call this right after the failed system call, before another one can overwrite errno.
QString systemError()
{
    return QString::fromLocal8Bit(std::strerror(errno));
}

} // namespace

// 32 identical bytes give 0 bits; 32 bytes spread evenly over 16 values give 4 bits each, 128 in
// all. The order of bytes plays no part.
double estimatedEntropyBits(const QByteArray &key)
{
    if (key.isEmpty())
        return 0.0;
    std::array<int, 256> counts{};
    // The cast matters where char is signed: bytes from 0x80 up would index below the array.
    for (const char c : key)
        ++counts[static_cast<unsigned char>(c)];
    double perByte = 0.0;
    for (const int n : counts) {
        // log2(0) is minus infinity, and multiplying it by 0 would turn the sum into NaN.
        if (n == 0)
            continue;
        const double p = static_cast<double>(n) / key.size();
        perByte -= p * std::log2(p);
    }
    return perByte * key.size();
}

bool checkOwnerOnly(const QString &path, QString *error)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        *error = QStringLiteral("cannot read the file %1: %2").arg(path, systemError());
        return false;
    }
    // Mode 0640 leaves 0040 under this mask and is refused; 0600 and 0400 leave 0. The owner's own
    // bits are not tested.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) == 0)
        return true;
    *error = QStringLiteral("the key file %1 can be read or changed by other users (mode %2); "
                            "make it private with: chmod 600 %1")
                 .arg(path)
                 .arg(st.st_mode & 0777, 3, 8, QLatin1Char('0'));
    return false;
}

bool makeDatabaseFilesPrivate(const QString &path, QString *error)
{
    const QByteArray name = QFile::encodeName(path);
    // O_CREAT with 0600 leaves an existing file's mode alone, hence the
    // fchmod after it.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        *error = QStringLiteral("cannot create the database %1: %2").arg(path, systemError());
        return false;
    }
    const bool ok = ::fchmod(fd, 0600) == 0;
    // The message is built before close(), which may change errno.
    if (!ok)
        *error = QStringLiteral("cannot make the database %1 private: %2").arg(path, systemError());
    ::close(fd);
    if (!ok)
        return false;
    for (const char *suffix : {"-journal", "-wal", "-shm"}) {
        const QByteArray companion = name + suffix;
        // A companion file that does not exist is no error.
        if (::chmod(companion.constData(), 0600) != 0 && errno != ENOENT) {
            *error = QStringLiteral("cannot make %1 private: %2")
                         .arg(QFile::decodeName(companion), systemError());
            return false;
        }
    }
    return true;
}

} // namespace merisk
