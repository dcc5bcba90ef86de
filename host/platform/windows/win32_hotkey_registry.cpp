#include "host/platform/windows/win32_hotkey_registry.h"

#include <algorithm>

static_assert(win32_hotkeys::modAlt == MOD_ALT && win32_hotkeys::modControl == MOD_CONTROL &&
              win32_hotkeys::modShift == MOD_SHIFT && win32_hotkeys::modWin == MOD_WIN &&
              win32_hotkeys::modNoRepeat == MOD_NOREPEAT);
static_assert(VK_SPACE == 0x20 && VK_ESCAPE == 0x1B && VK_F1 == 0x70 && VK_F24 == 0x87 && VK_OEM_MINUS == 0xBD &&
              VK_OEM_PLUS == 0xBB && VK_OEM_4 == 0xDB && VK_OEM_6 == 0xDD);

std::optional<unsigned> win32_hotkeys::virtualKeyInLayout(char16_t character)
{
    const SHORT scan = VkKeyScanExW(wchar_t(character), GetKeyboardLayout(0));
    if (scan == -1 || LOBYTE(scan) == 0xFF) {
        return std::nullopt;
    }
    return unsigned(LOBYTE(scan));
}

std::optional<win32_hotkeys::Combination> win32_hotkeys::combinationInLayout(unsigned qtKey, unsigned qtModifiers)
{
    return combinationForKey(qtKey, qtModifiers, virtualKeyInLayout);
}

Win32HotKeyRegistry::~Win32HotKeyRegistry()
{
    for (const Registration &registration : _registrations) {
        UnregisterHotKey(nullptr, registration.id);
    }
}

std::optional<std::string> Win32HotKeyRegistry::add(const std::string &identifier,
                                                    win32_hotkeys::Combination combination,
                                                    std::function<void()> onKeyDown)
{
    remove(identifier);
    for (Registration &registration : _registrations) {
        if (registration.combination == combination) {
            registration.listeners.push_back(Listener{identifier, std::move(onKeyDown)});
            return std::nullopt;
        }
    }
    // Application hotkey identifiers lie in 0x0000..0xBFFF.
    const int id = _nextId;
    _nextId = _nextId % 0xBFFF + 1;
    if (!RegisterHotKey(nullptr, id, combination.modifiers, combination.virtualKey)) {
        const DWORD error = GetLastError();
        if (error == ERROR_HOTKEY_ALREADY_REGISTERED) {
            return std::string("taken by another program");
        }
        return "Windows refused it (error " + std::to_string(error) + ")";
    }
    _registrations.push_back(Registration{id, combination, {Listener{identifier, std::move(onKeyDown)}}});
    return std::nullopt;
}

void Win32HotKeyRegistry::remove(const std::string &identifier)
{
    for (auto registration = _registrations.begin(); registration != _registrations.end(); ++registration) {
        auto &listeners = registration->listeners;
        const auto gone = std::remove_if(listeners.begin(), listeners.end(),
                                         [&](const Listener &listener) { return listener.identifier == identifier; });
        if (gone == listeners.end()) {
            continue;
        }
        listeners.erase(gone, listeners.end());
        if (listeners.empty()) {
            UnregisterHotKey(nullptr, registration->id);
            _registrations.erase(registration);
        }
        return;
    }
}

bool Win32HotKeyRegistry::dispatch(const MSG &message)
{
    if (message.message != WM_HOTKEY) {
        return false;
    }
    const int id = int(message.wParam);
    std::vector<std::function<void()>> handlers;
    for (const Registration &registration : _registrations) {
        if (registration.id == id) {
            for (const Listener &listener : registration.listeners) {
                handlers.push_back(listener.onKeyDown);
            }
        }
    }
    if (handlers.empty()) {
        return false;
    }
    // Called from copies: a handler may remove its own or another hotkey.
    for (const auto &handler : handlers) {
        handler();
    }
    return true;
}
