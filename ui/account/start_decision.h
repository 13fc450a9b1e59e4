#pragma once

class LoginWidget;
class SettingsStore;

namespace hux {

// The first window of a run, decided by the saved sign-in: the login page
// when no login token is saved, otherwise the home screen, after the saved
// identity went to the RTS session and the data store. The saved token is
// not checked with the app server: nothing is sent before the home screen
// shows. Needs the session registered in the component registry.
void showFirstWindow(LoginWidget &login, const SettingsStore &settings);

} // namespace hux
