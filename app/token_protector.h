#pragma once

#include <QByteArray>
#include <QString>

// Per-user protection of the stored login token: the token is sealed with a
// random key kept in the user's private configuration folder (readable by the
// user only), so a settings file copied to another account or machine cannot
// be read back.
class TokenProtector
{
public:
    // `keyFile` is where the key lives; the default is the user's
    // configuration folder.
    explicit TokenProtector(QString keyFile = defaultKeyFile());

    static QString defaultKeyFile();

    // Marks a sealed value in the settings file; anything else is plain text.
    static QByteArray prefix();
    static bool isProtected(const QByteArray &stored);

    // Empty stays empty. Returns an empty value when no key can be made: the
    // token is then not remembered rather than written in clear.
    QByteArray protect(const QByteArray &plain) const;

    // A plain value comes back as it is. A sealed value that this user's key
    // cannot open (damaged, or from another account) reads as empty.
    QByteArray unprotect(const QByteArray &stored) const;

private:
    QByteArray loadKey(bool create) const;

    QString m_keyFile;
};
