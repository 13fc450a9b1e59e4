#pragma once

#include <QByteArray>
#include <QString>

// Files of the backend that hold secrets or personal data: the shared signing
// key, and the database with names, token hashes and feedback.
namespace merisk {

// Below this estimate a key is refused whatever its length: 32 identical
// bytes, or a short pattern repeated, sign nothing an attacker cannot guess.
constexpr double kMinSigningKeyEntropyBits = 80.0;

// Shannon entropy of the key's byte frequencies times its length. It is an
// upper bound on what the key can hold, so only keys that are surely weak
// fall below the limit; a random hex key of 32 characters scores about 110
// (its worst in 200000 draws: 92), a base64 one about 150.
double estimatedEntropyBits(const QByteArray &key);

// False, with a message that says how to fix it, when the file can be read
// or written by its group or by others.
bool checkOwnerOnly(const QString &path, QString *error);

// Creates the file with mode 0600 when it is missing and takes group and
// others' rights away from it and from SQLite's journal, WAL and shared-memory
// files beside it when they exist. SQLite creates those journals with the
// mode of the database file, so a private database keeps them private.
bool makeDatabaseFilesPrivate(const QString &path, QString *error);

} // namespace merisk
