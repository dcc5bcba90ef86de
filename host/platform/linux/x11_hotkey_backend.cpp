#include "host/platform/linux/x11_hotkey_backend.h"

#include <QByteArray>

#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#define XK_MISCELLANY
#define XK_LATIN1
#include <X11/keysymdef.h>

#include <cstdlib>
#include <memory>

namespace {

// The eight core modifier bits of a key event's state; the bits above them
// are pointer buttons and the keyboard group, which a hotkey ignores.
constexpr std::uint16_t coreModifierBits = 0xff;

// X11 error code of a grab another client already holds.
constexpr std::uint8_t badAccess = 10;

struct FreeDeleter
{
    void operator()(void *pointer) const { std::free(pointer); }
};

template<class T>
using XcbReply = std::unique_ptr<T, FreeDeleter>;

} // namespace

X11HotKeyBackend::X11HotKeyBackend(xcb_connection_t *connection, std::uint32_t rootWindow)
    : _connection(connection), _root(rootWindow), _symbols(xcb_key_symbols_alloc(connection))
{
    _readModifierMasks();
    QCoreApplication::instance()->installNativeEventFilter(this);
}

X11HotKeyBackend::~X11HotKeyBackend()
{
    // Qt's connection lives as long as the application object. Once that
    // is gone (the facility outlives it) the connection is closed, and with
    // it every grab; nothing here may touch it then.
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
        for (const Grab &grab : std::as_const(_grabs)) {
            _ungrabAllVariants(grab.keycode, grab.modifiers);
        }
        xcb_flush(_connection);
        // Freeing may still talk to the server (an unread reply).
        xcb_key_symbols_free(_symbols);
    }
}

std::optional<std::uint32_t> X11HotKeyBackend::keysymFor(Qt::Key key)
{
    if (key >= Qt::Key_F1 && key <= Qt::Key_F35) {
        return XK_F1 + std::uint32_t(key - Qt::Key_F1);
    }
    if (key >= Qt::Key_A && key <= Qt::Key_Z) {
        // Keysyms of letters are the lower-case ones; Shift is a modifier.
        return XK_a + std::uint32_t(key - Qt::Key_A);
    }
    if (key >= Qt::Key_Space && key <= Qt::Key_AsciiTilde) {
        // Printable ASCII: Qt's key code and the keysym are the character.
        return std::uint32_t(key);
    }
    switch (key) {
    case Qt::Key_Escape: return XK_Escape;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Backspace: return XK_BackSpace;
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Enter: return XK_KP_Enter;
    case Qt::Key_Insert: return XK_Insert;
    case Qt::Key_Delete: return XK_Delete;
    case Qt::Key_Pause: return XK_Pause;
    case Qt::Key_Print: return XK_Print;
    case Qt::Key_Home: return XK_Home;
    case Qt::Key_End: return XK_End;
    case Qt::Key_Left: return XK_Left;
    case Qt::Key_Up: return XK_Up;
    case Qt::Key_Right: return XK_Right;
    case Qt::Key_Down: return XK_Down;
    case Qt::Key_PageUp: return XK_Page_Up;
    case Qt::Key_PageDown: return XK_Page_Down;
    default: return std::nullopt;
    }
}

void X11HotKeyBackend::_readModifierMasks()
{
    // Which of Mod1..Mod5 carries NumLock, Alt and Super differs between
    // keyboard set-ups; the modifier mapping says.
    _numLockMask = XCB_MOD_MASK_2;
    _altMask = XCB_MOD_MASK_1;
    _metaMask = XCB_MOD_MASK_4;
    XcbReply<xcb_get_modifier_mapping_reply_t> mapping(
        xcb_get_modifier_mapping_reply(_connection, xcb_get_modifier_mapping(_connection), nullptr));
    if (!mapping) {
        return;
    }
    const xcb_keycode_t *keycodes = xcb_get_modifier_mapping_keycodes(mapping.get());
    const int perModifier = mapping->keycodes_per_modifier;
    for (int modifier = 3; modifier < 8; ++modifier) { // Mod1..Mod5
        const auto mask = std::uint16_t(1u << modifier);
        for (int i = 0; i < perModifier; ++i) {
            const xcb_keycode_t keycode = keycodes[modifier * perModifier + i];
            if (keycode == 0) {
                continue;
            }
            const xcb_keysym_t keysym = xcb_key_symbols_get_keysym(_symbols, keycode, 0);
            if (keysym == XK_Num_Lock) {
                _numLockMask = mask;
            } else if (keysym == XK_Alt_L || keysym == XK_Alt_R) {
                _altMask = mask;
            } else if (keysym == XK_Super_L || keysym == XK_Super_R) {
                _metaMask = mask;
            }
        }
    }
}

std::uint16_t X11HotKeyBackend::_modifierMask(Qt::KeyboardModifiers modifiers) const
{
    std::uint16_t mask = 0;
    if (modifiers & Qt::ShiftModifier) {
        mask |= XCB_MOD_MASK_SHIFT;
    }
    if (modifiers & Qt::ControlModifier) {
        mask |= XCB_MOD_MASK_CONTROL;
    }
    if (modifiers & Qt::AltModifier) {
        mask |= _altMask;
    }
    if (modifiers & Qt::MetaModifier) {
        mask |= _metaMask;
    }
    return mask;
}

QList<std::uint16_t> X11HotKeyBackend::_lockVariants() const
{
    return {0, XCB_MOD_MASK_LOCK, _numLockMask, std::uint16_t(XCB_MOD_MASK_LOCK | _numLockMask)};
}

std::optional<QString> X11HotKeyBackend::_grabAllVariants(std::uint8_t keycode, std::uint16_t modifiers)
{
    QList<xcb_void_cookie_t> cookies;
    for (const std::uint16_t locks : _lockVariants()) {
        // owner_events false: every event of the grab goes to the root
        // window, also while a window of this program has the focus.
        cookies << xcb_grab_key_checked(_connection, 0, _root, std::uint16_t(modifiers | locks), keycode,
                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
    }
    std::optional<QString> reason;
    for (const xcb_void_cookie_t &cookie : std::as_const(cookies)) {
        XcbReply<xcb_generic_error_t> error(xcb_request_check(_connection, cookie));
        if (error && !reason) {
            reason = error->error_code == badAccess
                         ? QStringLiteral("taken by another program")
                         : QStringLiteral("the X server refused the grab (error %1)").arg(error->error_code);
        }
    }
    if (reason) {
        // A partial grab would fire under some lock states only: give it up.
        _ungrabAllVariants(keycode, modifiers);
        xcb_flush(_connection);
    }
    return reason;
}

void X11HotKeyBackend::_ungrabAllVariants(std::uint8_t keycode, std::uint16_t modifiers)
{
    for (const std::uint16_t locks : _lockVariants()) {
        xcb_ungrab_key(_connection, keycode, _root, std::uint16_t(modifiers | locks));
    }
}

void X11HotKeyBackend::grab(const HotKey &hotKey, std::function<void()> onKeyDown)
{
    const std::optional<std::uint32_t> keysym = keysymFor(hotKey.key);
    if (!keysym) {
        throw HotKeyUnavailableError(hotKey, QStringLiteral("the key is not supported"));
    }
    XcbReply<xcb_keycode_t> keycodes(xcb_key_symbols_get_keycode(_symbols, *keysym));
    if (!keycodes || keycodes.get()[0] == XCB_NO_SYMBOL) {
        throw HotKeyUnavailableError(hotKey, QStringLiteral("the key is not on the keyboard"));
    }
    const std::uint8_t keycode = keycodes.get()[0];
    const std::uint16_t modifiers = _modifierMask(hotKey.modifiers);

    for (Grab &grab : _grabs) {
        if (grab.keycode == keycode && grab.modifiers == modifiers) {
            // Already grabbed for another record of this program.
            grab.listeners << Listener{hotKey.identifier, std::move(onKeyDown)};
            return;
        }
    }
    if (const std::optional<QString> reason = _grabAllVariants(keycode, modifiers)) {
        throw HotKeyUnavailableError(hotKey, *reason);
    }
    _grabs << Grab{keycode, modifiers, {Listener{hotKey.identifier, std::move(onKeyDown)}}};
}

void X11HotKeyBackend::release(const HotKey &hotKey)
{
    for (qsizetype g = 0; g < _grabs.size(); ++g) {
        Grab &grab = _grabs[g];
        const qsizetype before = grab.listeners.size();
        grab.listeners.removeIf([&](const Listener &listener) { return listener.identifier == hotKey.identifier; });
        if (grab.listeners.size() == before) {
            continue;
        }
        if (grab.listeners.isEmpty()) {
            _ungrabAllVariants(grab.keycode, grab.modifiers);
            xcb_flush(_connection);
            _grabs.removeAt(g);
        }
        return;
    }
}

bool X11HotKeyBackend::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *)
{
    if (eventType != QByteArrayLiteral("xcb_generic_event_t")) {
        return false;
    }
    const auto *event = static_cast<const xcb_generic_event_t *>(message);
    const std::uint8_t type = event->response_type & 0x7f;
    if (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE) {
        return false;
    }
    const auto *key = reinterpret_cast<const xcb_key_press_event_t *>(event);
    if (key->event != _root) {
        return false;
    }
    bool ours = false;
    for (const Grab &grab : std::as_const(_grabs)) {
        ours = ours || grab.keycode == key->detail;
    }
    if (!ours) {
        return false;
    }
    if (type == XCB_KEY_PRESS) {
        _keyPressed(key->detail, key->state, key->time);
    } else {
        _keyReleased(key->detail, key->time);
    }
    return true;
}

void X11HotKeyBackend::_keyPressed(std::uint8_t keycode, std::uint16_t state, std::uint32_t time)
{
    KeyState &key = _keys[keycode];
    // Detectable auto-repeat sends further presses without releases; plain
    // auto-repeat sends a release and a press with the same time stamp.
    const bool repeat = key.down || (key.released && key.releaseTime == time);
    key.down = true;
    key.released = false;
    if (repeat) {
        return;
    }
    const auto locks = std::uint16_t(XCB_MOD_MASK_LOCK | _numLockMask);
    const auto modifiers = std::uint16_t(state & coreModifierBits & ~locks);
    QList<std::function<void()>> handlers;
    for (const Grab &grab : std::as_const(_grabs)) {
        if (grab.keycode == keycode && grab.modifiers == modifiers) {
            for (const Listener &listener : grab.listeners) {
                handlers << listener.onKeyDown;
            }
        }
    }
    // Called from copies: a handler may release its own or another grab.
    for (const std::function<void()> &handler : std::as_const(handlers)) {
        handler();
    }
}

void X11HotKeyBackend::_keyReleased(std::uint8_t keycode, std::uint32_t time)
{
    KeyState &key = _keys[keycode];
    key.down = false;
    key.released = true;
    key.releaseTime = time;
}
