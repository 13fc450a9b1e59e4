/*
 * Checks user-supplied text: nicknames one UTF-16 unit at a time, and other text against words
 * that are case-folded once, when the list is built.
 */
#include "server/app_server/text_rules.h"

namespace merisk {

bool isValidNickname(const QString &name)
{
    if (name.isEmpty() || name.size() > kMaxNicknameLength)
        return false;
    // A character outside the BMP arrives as two surrogates, which pass none of these tests, so it
    // is refused.
    for (const QChar ch : name) {
        const ushort u = ch.unicode();
        const bool ideograph = u >= 0x4E00 && u <= 0x9FA5;
        if (!(ch.isDigit() || ch.isUpper() || ch.isLower() || ideograph))
            return false;
    }
    return true;
}

Blocklist::Blocklist(const QStringList &words)
{
    for (const QString &word : words) {
        const QString folded = word.trimmed().toCaseFolded();
        // Each text contains the empty string, so one blank entry kept here would make matches()
        // accept any non-empty text.
        if (!folded.isEmpty())
            m_folded.append(folded);
    }
}

bool Blocklist::matches(const QString &text) const
{
    if (m_folded.isEmpty() || text.isEmpty())
        return false;
    const QString folded = text.toCaseFolded();
    for (const QString &word : m_folded) {
        if (folded.contains(word))
            return true;
    }
    return false;
}

} // namespace merisk
