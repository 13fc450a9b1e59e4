#include "scenes/videocall/global_mute_key.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QtDebug>
#include <qpa/qplatformnativeinterface.h>

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>

namespace {

// The lock keys' modifier bits: Caps Lock, and Num Lock on every usual layout.
constexpr std::uint16_t kLockMasks[] = {0, XCB_MOD_MASK_LOCK, XCB_MOD_MASK_2, XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2};
constexpr std::uint16_t kIgnoredMasks = XCB_MOD_MASK_LOCK | XCB_MOD_MASK_2;

std::uint16_t xModifiers(Qt::KeyboardModifiers modifiers)
{
    std::uint16_t mask = 0;
    if (modifiers & Qt::ControlModifier)
        mask |= XCB_MOD_MASK_CONTROL;
    if (modifiers & Qt::ShiftModifier)
        mask |= XCB_MOD_MASK_SHIFT;
    if (modifiers & Qt::AltModifier)
        mask |= XCB_MOD_MASK_1;
    if (modifiers & Qt::MetaModifier)
        mask |= XCB_MOD_MASK_4;
    return mask;
}

// The X keysym of a letter or digit key; 0 for any other key.
unsigned long keysymOf(int key)
{
    if (key >= Qt::Key_A && key <= Qt::Key_Z)
        return static_cast<unsigned long>('a' + (key - Qt::Key_A));
    if (key >= Qt::Key_0 && key <= Qt::Key_9)
        return static_cast<unsigned long>(key);
    return 0;
}

xcb_connection_t *connectionOf(void *connection)
{
    return static_cast<xcb_connection_t *>(connection);
}

} // namespace

GlobalMuteKey::GlobalMuteKey(QObject *parent)
    : QObject(parent)
{
}

GlobalMuteKey::~GlobalMuteKey()
{
    release();
}

GlobalMuteKey::Grab GlobalMuteKey::grab(const QKeySequence &keys)
{
    release();
    auto *app = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    if (!app || keys.isEmpty() || QGuiApplication::platformName() != QLatin1String("xcb"))
        return Grab::Unavailable;
    QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
    auto *connection = native ? static_cast<xcb_connection_t *>(native->nativeResourceForIntegration("connection"))
                              : nullptr;
    auto *display = native ? static_cast<Display *>(native->nativeResourceForIntegration("display")) : nullptr;
    if (!connection || !display)
        return Grab::Unavailable;

    const int combined = keys[0];
    const unsigned long keysym = keysymOf(combined & ~Qt::KeyboardModifierMask);
    const auto keycode = keysym ? static_cast<std::uint8_t>(XKeysymToKeycode(display, keysym)) : 0;
    if (!keycode)
        return Grab::Unavailable;
    const std::uint16_t modifiers = xModifiers(Qt::KeyboardModifiers(combined & Qt::KeyboardModifierMask));
    const xcb_window_t root = static_cast<xcb_window_t>(DefaultRootWindow(display));

    xcb_void_cookie_t cookies[sizeof kLockMasks / sizeof kLockMasks[0]];
    for (std::size_t i = 0; i < sizeof kLockMasks / sizeof kLockMasks[0]; ++i) {
        // Not owner events: the key goes to the root window, whichever
        // window of this client has the focus.
        cookies[i] = xcb_grab_key_checked(connection, 0, root, modifiers | kLockMasks[i], keycode,
                                          XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    bool taken = false;
    bool failed = false;
    for (xcb_void_cookie_t cookie : cookies) {
        if (xcb_generic_error_t *error = xcb_request_check(connection, cookie)) {
            failed = true;
            taken = taken || error->error_code == XCB_ACCESS;
            std::free(error);
        }
    }
    m_connection = connection;
    m_root = root;
    if (failed) {
        // Half a grab would work with some lock keys and not others.
        ungrabAll(keycode, modifiers);
        m_connection = nullptr;
        return taken ? Grab::Taken : Grab::Unavailable;
    }
    m_keycode = keycode;
    m_modifiers = modifiers;
    m_down = false;
    QCoreApplication::instance()->installNativeEventFilter(this);
    return Grab::Grabbed;
}

void GlobalMuteKey::release()
{
    if (!m_keycode)
        return;
    if (QCoreApplication::instance())
        QCoreApplication::instance()->removeNativeEventFilter(this);
    ungrabAll(m_keycode, m_modifiers);
    m_keycode = 0;
    m_connection = nullptr;
}

void GlobalMuteKey::ungrabAll(std::uint8_t keycode, std::uint16_t modifiers)
{
    xcb_connection_t *connection = connectionOf(m_connection);
    if (!connection)
        return;
    for (std::uint16_t lock : kLockMasks)
        xcb_ungrab_key(connection, keycode, m_root, modifiers | lock);
    xcb_flush(connection);
}

bool GlobalMuteKey::nativeEventFilter(const QByteArray &eventType, void *message, long *result)
{
    Q_UNUSED(result)
    if (!m_keycode || eventType != "xcb_generic_event_t")
        return false;
    auto *event = static_cast<xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & ~0x80;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE)
        return false;
    // Press and release events share their layout.
    auto *key = reinterpret_cast<xcb_key_press_event_t *>(event);
    if (key->detail != m_keycode || key->root != m_root)
        return false;
    // The modifiers may be up before the key is: a release of the key ends
    // the press, whatever is held.
    if (type == XCB_KEY_RELEASE) {
        const bool ours = m_down;
        m_down = false;
        m_lastRelease = key->time;
        return ours;
    }
    const std::uint16_t held = key->state & ~kIgnoredMasks & 0xff;
    if (held != m_modifiers)
        return false;
    // A repeat either comes without a release or right after one with the
    // same time stamp.
    const bool repeat = m_down || (m_lastRelease != 0 && key->time == m_lastRelease);
    m_down = true;
    if (!repeat)
        emit activated();
    return true;
}
