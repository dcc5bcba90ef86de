#pragma once

#include "host/platform/hotkey_service.h"

#include <QAbstractNativeEventFilter>
#include <QHash>
#include <QList>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <cstdint>
#include <optional>

// System-wide hotkeys on X11. Each combination is grabbed on the root
// window once per NumLock/CapsLock state, so it fires whatever locks are
// on. Key events arrive through Qt's own xcb connection as native events.
// A key press fires once; the presses X11 auto-repeat makes while the key
// is held (with or without detectable auto-repeat) fire nothing.
class X11HotKeyBackend final : public SystemHotKeyBackend, public QAbstractNativeEventFilter
{
public:
    // Uses Qt's connection to the X server; the application must run on
    // the xcb platform.
    X11HotKeyBackend(xcb_connection_t *connection, std::uint32_t rootWindow);
    ~X11HotKeyBackend() override;

    void grab(const HotKey &hotKey, std::function<void()> onKeyDown) override;
    void release(const HotKey &hotKey) override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

    // The X keysym of a key, if this backend knows it.
    static std::optional<std::uint32_t> keysymFor(Qt::Key key);

private:
    struct Listener
    {
        QString identifier;
        std::function<void()> onKeyDown;
    };
    // One grabbed combination, shared by every record that names it.
    struct Grab
    {
        std::uint8_t keycode = 0;
        std::uint16_t modifiers = 0;
        QList<Listener> listeners;
    };
    // What the X server last told about one grabbed key.
    struct KeyState
    {
        bool down = false;
        bool released = false;
        std::uint32_t releaseTime = 0;
    };

    void _readModifierMasks();
    std::uint16_t _modifierMask(Qt::KeyboardModifiers modifiers) const;
    QList<std::uint16_t> _lockVariants() const;
    // Grabs every lock variant; on failure releases what it got and
    // returns the reason.
    std::optional<QString> _grabAllVariants(std::uint8_t keycode, std::uint16_t modifiers);
    void _ungrabAllVariants(std::uint8_t keycode, std::uint16_t modifiers);
    void _keyPressed(std::uint8_t keycode, std::uint16_t state, std::uint32_t time);
    void _keyReleased(std::uint8_t keycode, std::uint32_t time);

    xcb_connection_t *_connection;
    std::uint32_t _root;
    xcb_key_symbols_t *_symbols = nullptr;
    std::uint16_t _numLockMask = 0;
    std::uint16_t _altMask = 0;
    std::uint16_t _metaMask = 0;
    QList<Grab> _grabs;
    QHash<std::uint8_t, KeyState> _keys;
};
