#pragma once

// The session's one way of showing something: the persistent no-network
// notice. Kept apart so that the rest of the session stays free of widgets.
namespace hux {

// Shows "network_link_down" over the active window unless it is already up.
void showNetworkDownNotice();
void hideNetworkDownNotice();

} // namespace hux
