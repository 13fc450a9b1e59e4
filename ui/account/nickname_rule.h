#pragma once

#include <QChar>
#include <QString>

// The rule for the names users pick for themselves (the sign-in nickname and
// a later change of user name): at most 18 characters, each a decimal digit,
// a cased letter or a common CJK ideograph. The server applies the same rule,
// so a name that passes here is never refused for its form.
namespace hux {

inline constexpr int kNicknameMaxLength = 18;

bool isNicknameChar(QChar c);

struct NicknameCheck
{
    QString text;      // the input, cut to the maximum length
    bool cut = false;  // the input was longer than that
    bool valid = true; // every character of `text` passes

    // What enables a confirm button: valid and not empty.
    bool acceptable() const { return valid && !text.isEmpty(); }
};

NicknameCheck checkNickname(const QString &input);

} // namespace hux
