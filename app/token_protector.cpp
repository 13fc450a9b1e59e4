/*
 * Seals a login token with libsodium's secretbox and opens it again. protect loads the key from
 * the key file, or creates one there, and returns the marker followed by the Base64 form of nonce,
 * authentication tag and ciphertext. unprotect takes this apart again but never creates a key,
 * since a new one could not open an old value. Both log a warning and return an empty value when
 * they have no key.
 */
#include "token_protector.h"

#include <QDebug>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {
const char kPrefix[] = "zsb1:";

bool sodiumReady()
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    static const bool ready = sodium_init() >= 0;
    return ready;
}

QByteArray readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Asking for one byte more than a key makes an overlong file fail the size check instead of
    // passing as a truncated key: 33 bytes read are not 32.
    const QByteArray key = file.read(crypto_secretbox_KEYBYTES + 1);
    if (key.size() != crypto_secretbox_KEYBYTES)
        return {};
    return key;
}

// Writes a fresh key with mode 0600 from the start, so there is no moment at
// which another user could read it.
QByteArray createKey(const QString &path)
{
    const QFileInfo info(path);
    if (!QDir().mkpath(info.absolutePath()))
        return {};
    ::chmod(QFile::encodeName(info.absolutePath()).constData(), 0700);

    QByteArray key(crypto_secretbox_KEYBYTES, Qt::Uninitialized);
    randombytes_buf(key.data(), static_cast<size_t>(key.size()));

    // The key goes to a side file that is renamed into place, so the final path never shows a
    // half-written key. A leftover side file is removed first, because O_EXCL refuses an existing
    // one.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".new"));
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return {};
    const bool written = ::write(fd, key.constData(), static_cast<size_t>(key.size())) == key.size();
    const bool closed = ::close(fd) == 0;
    if (!written || !closed || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        return {};
    }
    return key;
}
} // namespace

TokenProtector::TokenProtector(QString keyFile) : m_keyFile(std::move(keyFile)) {}

QString TokenProtector::defaultKeyFile()
{
    return QStandardPaths::writableLocation(QStandardPaths::AppConfigLocation) + QStringLiteral("/token.key");
}

QByteArray TokenProtector::prefix()
{
    return QByteArray(kPrefix);
}

bool TokenProtector::isProtected(const QByteArray &stored)
{
    return stored.startsWith(kPrefix);
}

QByteArray TokenProtector::loadKey(bool create) const
{
    // A missing, unreadable or wrongly sized file reads as empty, so with create set each of these
    // leads to a new key, and tokens sealed with an earlier key no longer open.
    QByteArray key = readKey(m_keyFile);
    if (key.isEmpty() && create)
        key = createKey(m_keyFile);
    return key;
}

QByteArray TokenProtector::protect(const QByteArray &plain) const
{
    if (plain.isEmpty())
        return {};
    QByteArray key = sodiumReady() ? loadKey(true) : QByteArray();
    if (key.isEmpty()) {
        qWarning() << "token protection: no key available, the login is not remembered";
        return {};
    }

    // The layout is a 24-byte nonce, a 16-byte tag and ciphertext as long as the input: a 10-byte
    // token takes 50 bytes, or 68 Base64 characters after the marker.
    QByteArray sealed(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), Qt::Uninitialized);
    auto *nonce = reinterpret_cast<unsigned char *>(sealed.data());
    // A nonce must not repeat under one key, so each call draws a new one and stores it in front,
    // where unprotect finds it.
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char *>(plain.constData()),
                          static_cast<unsigned long long>(plain.size()), nonce,
                          reinterpret_cast<const unsigned char *>(key.constData()));
    sodium_memzero(key.data(), static_cast<size_t>(key.size()));
    return prefix() + sealed.toBase64();
}

QByteArray TokenProtector::unprotect(const QByteArray &stored) const
{
    if (!isProtected(stored))
        return stored;

    const QByteArray sealed = QByteArray::fromBase64(stored.mid(prefix().size()));
    const int minimum = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    const QByteArray key = sodiumReady() ? loadKey(false) : QByteArray();
    // This check must precede the subtraction below, which would give a negative size for a
    // truncated value.
    if (sealed.size() < minimum || key.isEmpty()) {
        qWarning() << "token protection: the stored login token cannot be read";
        return {};
    }

    QByteArray plain(sealed.size() - minimum, Qt::Uninitialized);
    const auto *nonce = reinterpret_cast<const unsigned char *>(sealed.constData());
    const int opened = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char *>(plain.data()), nonce + crypto_secretbox_NONCEBYTES,
        static_cast<unsigned long long>(sealed.size() - crypto_secretbox_NONCEBYTES), nonce,
        reinterpret_cast<const unsigned char *>(key.constData()));
    // A nonzero result means the tag did not match, through a wrong key or altered bytes, so the
    // buffer holds no usable text.
    if (opened != 0) {
        qWarning() << "token protection: the stored login token cannot be read";
        return {};
    }
    return plain;
}
