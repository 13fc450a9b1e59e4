#pragma once

#include <QChar>
#include <QString>

// The pre-call page's rules for the room ID and the display name. Both are
// checked as the user types; a field that is too long is cut, and the page
// tells the user about the cut or about a character the field does not take.
namespace videocall {

inline constexpr int kRoomIdMaxLength = 18;
inline constexpr int kUserNameMaxLength = 128;

struct InputCheck
{
    QString text;       // the input, cut to the field's maximum length
    bool cut = false;   // the input was longer than that
    bool valid = true;  // every UTF-16 unit of `text` passes the field's rule
};

// A decimal digit of any script (category Nd).
bool isRoomIdChar(QChar c);
// A decimal digit, an upper- or lower-case letter (Nd, Lu, Ll), or a code
// unit of the common CJK ideographs U+4E00..U+9FA5. Title-case letters and
// letters without case are left out.
bool isUserNameChar(QChar c);

InputCheck checkRoomId(const QString &input);
InputCheck checkUserName(const QString &input);

// The start button: both fields filled and neither holding a bad character.
bool canStartCall(const QString &roomId, bool roomIdInvalid, const QString &userName, bool userNameInvalid);

} // namespace videocall
