#pragma once

#include <QAbstractNativeEventFilter>
#include <QKeySequence>
#include <QObject>

#include <cstdint>

// One key combination grabbed on the X display's root window, so that it
// reaches the client whichever program has the keyboard. The lock keys
// (Caps Lock, Num Lock) are grabbed in every state, or the combination
// would stop working whenever one of them is on.
class GlobalMuteKey : public QObject, public QAbstractNativeEventFilter
{
    Q_OBJECT
public:
    enum class Grab {
        Grabbed,
        // Another client holds the combination (the X server said BadAccess).
        Taken,
        // No X display (another platform), or the combination has no key.
        Unavailable,
    };

    explicit GlobalMuteKey(QObject *parent = nullptr);
    ~GlobalMuteKey() override;

    // Letters and digits with any of Ctrl, Shift, Alt and Meta.
    Grab grab(const QKeySequence &keys);
    void release();
    bool isGrabbed() const { return m_keycode != 0; }

    bool nativeEventFilter(const QByteArray &eventType, void *message, long *result) override;

signals:
    void activated();

private:
    void ungrabAll(std::uint8_t keycode, std::uint16_t modifiers);

    void *m_connection = nullptr;
    std::uint32_t m_root = 0;
    std::uint8_t m_keycode = 0;
    std::uint16_t m_modifiers = 0;
    // Held down: an auto-repeating key toggles once.
    bool m_down = false;
    std::uint32_t m_lastRelease = 0;
};
