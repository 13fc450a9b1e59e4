// The one place where the network layer shows something to the user.
#include "net/server_error.h"

#include "ui/common/toast.h"

void showServerError(qint64 code, const QString &message)
{
    constexpr int kShownMs = 2000;
    const ServerErrorEntry *entry = findServerError(code);
    if (!entry) {
        Toast::showError(message, kShownMs);
        return;
    }
    if (entry->withIcon)
        Toast::showError(serverErrorText(*entry), kShownMs);
    else
        Toast::showTip(serverErrorText(*entry), kShownMs);
}
