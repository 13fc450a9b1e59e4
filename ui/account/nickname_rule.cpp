#include "ui/account/nickname_rule.h"

#include <algorithm>

namespace hux {

bool isNicknameChar(QChar c)
{
    // Letters without case (most scripts other than Latin, Greek, Cyrillic
    // and the like) are left out on purpose; of those only the CJK block up
    // to U+9FA5 is allowed.
    if (c.isDigit() || c.isUpper() || c.isLower())
        return true;
    return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FA5;
}

NicknameCheck checkNickname(const QString &input)
{
    NicknameCheck check;
    check.cut = input.size() > kNicknameMaxLength;
    check.text = check.cut ? input.left(kNicknameMaxLength) : input;
    check.valid = std::all_of(check.text.cbegin(), check.text.cend(), isNicknameChar);
    return check;
}

} // namespace hux
