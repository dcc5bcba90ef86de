#pragma once

// System-wide hotkeys through the Windows API, free of Qt: RegisterHotKey
// on the calling thread's message queue, UnregisterHotKey, and dispatch of
// one WM_HOTKEY message to the handlers of its combination. Used by the
// program's hotkey backend (through a native event filter) and by the
// Windows test host.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host/platform/windows/win32_hotkey_mapping.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace win32_hotkeys {

// The key of the keyboard layout of the calling thread that types the
// character (VkKeyScanExW), or nothing when none does.
std::optional<unsigned> virtualKeyInLayout(char16_t character);

// combinationForKey in the calling thread's keyboard layout.
std::optional<Combination> combinationInLayout(unsigned qtKey, unsigned qtModifiers);

} // namespace win32_hotkeys

class Win32HotKeyRegistry
{
public:
    Win32HotKeyRegistry() = default;
    Win32HotKeyRegistry(const Win32HotKeyRegistry &) = delete;
    Win32HotKeyRegistry &operator=(const Win32HotKeyRegistry &) = delete;
    ~Win32HotKeyRegistry();

    // Registers the combination for the identifier; several identifiers may
    // share one combination, which is registered with Windows once. Returns
    // why Windows refused it ("taken by another program", ...), or nothing.
    std::optional<std::string> add(const std::string &identifier, win32_hotkeys::Combination combination,
                                   std::function<void()> onKeyDown);
    // Forgets the identifier; the combination is unregistered with its last
    // identifier. An unknown identifier is ignored.
    void remove(const std::string &identifier);
    // Runs the handlers of a WM_HOTKEY of ours; false for any other message.
    bool dispatch(const MSG &message);

private:
    struct Listener
    {
        std::string identifier;
        std::function<void()> onKeyDown;
    };
    struct Registration
    {
        int id = 0;
        win32_hotkeys::Combination combination;
        std::vector<Listener> listeners;
    };

    std::vector<Registration> _registrations;
    int _nextId = 1;
};
