/*
 * Cuts a field's text to its maximum length, then tests what remains one UTF-16 unit at a time.
 */
#include "scenes/videocall/video_call_input_rules.h"

#include <algorithm>

namespace videocall {

namespace {

template <typename Rule>
InputCheck check(const QString &input, int maxLength, Rule rule)
{
    InputCheck result;
    result.cut = input.size() > maxLength;
    result.text = result.cut ? input.left(maxLength) : input;
    // Only the kept part is judged: of 20 characters in a room ID, a bad 19th is cut away and does
    // not count. Empty text passes as valid, which is why canStartCall() tests for it separately.
    result.valid = std::all_of(result.text.cbegin(), result.text.cend(), rule);
    return result;
}

} // namespace

bool isRoomIdChar(QChar c)
{
    return c.category() == QChar::Number_DecimalDigit;
}

bool isUserNameChar(QChar c)
{
    switch (c.category()) {
    case QChar::Number_DecimalDigit:
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
        return true;
    default:
        return c.unicode() >= 0x4E00 && c.unicode() <= 0x9FA5;
    }
}

InputCheck checkRoomId(const QString &input)
{
    return check(input, kRoomIdMaxLength, isRoomIdChar);
}

InputCheck checkUserName(const QString &input)
{
    return check(input, kUserNameMaxLength, isUserNameChar);
}

bool canStartCall(const QString &roomId, bool roomIdInvalid, const QString &userName, bool userNameInvalid)
{
    return !roomIdInvalid && !userNameInvalid && !roomId.isEmpty() && !userName.isEmpty();
}

} // namespace videocall
