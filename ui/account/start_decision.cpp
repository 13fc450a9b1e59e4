/*
 * Reads the saved token, id and name once and takes one of two paths: the login page alone, or a
 * hand-over of the identity followed by the home screen. The name goes to the data store only; the
 * session gets the token and the id.
 */
#include "ui/account/start_decision.h"

#include "app/app_data_store.h"
#include "app/component_registry.h"
#include "app/settings_store.h"
#include "session/session_base.h"
#include "ui/account/login_widget.h"

namespace hux {

void showFirstWindow(LoginWidget &login, const SettingsStore &settings)
{
    const QByteArray loginToken = settings.getValue(QByteArrayLiteral("info/login_token"));
    const QByteArray userId = settings.getValue(QByteArrayLiteral("info/user_id"));
    const QByteArray userName = settings.getValue(QByteArrayLiteral("info/user_name"));

    // Only the token says whether someone is signed in, whatever the other
    // two hold.
    if (loginToken.isEmpty()) {
        login.show();
        return;
    }

    auto session = ComponentRegistry::instance().get<SessionBase>(HUX_COMPONENT_KEY(hux::SessionBase));
    session->setLoginToken(loginToken.toStdString());
    session->setUserId(userId.toStdString());

    AppDataStore &store = AppDataStore::instance();
    store.setLoginToken(loginToken);
    store.setUserId(userId);
    store.setUserName(userName);

    // Comes last: the home screen shows the stored name, set just above.
    login.goHome();
}

} // namespace hux
