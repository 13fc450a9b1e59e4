/*
 * Forwards both notice calls to the one persistent toast, with its translated text.
 */
#include "session/network_notice.h"

#include "ui/common/toast.h"

#include <QObject>

namespace hux {

void showNetworkDownNotice()
{
    Toast::showPersistent(QObject::tr("network_link_down"));
}

void hideNetworkDownNotice()
{
    Toast::hidePersistent();
}

} // namespace hux
