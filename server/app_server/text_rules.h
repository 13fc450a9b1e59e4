#pragma once

#include <QString>
#include <QStringList>

namespace merisk {

constexpr int kMaxNicknameLength = 18;

// The client's own nickname rule, applied again because nothing stops another
// program from posting any name: 1 to 18 UTF-16 units, each a decimal digit, an
// upper- or lower-case letter, or an ideograph from U+4E00 to U+9FA5.
bool isValidNickname(const QString &name);

// Case-insensitive substring match against a short word list.
class Blocklist {
public:
    Blocklist() = default;
    explicit Blocklist(const QStringList &words);

    bool matches(const QString &text) const;
    bool isEmpty() const { return m_folded.isEmpty(); }

private:
    QStringList m_folded;
};

} // namespace merisk
