#pragma once

// Turns a hotkey combination, written as the hotkey records write it
// ("Ctrl+Space", "Ctrl+Shift+Equal": modifiers Ctrl, Shift, Alt, Meta
// joined by "+", then the key), into what RegisterHotKey takes: MOD_*
// flags and a virtual-key code. Free of Qt and of the Windows headers, so
// it builds and is tested everywhere; the numbers are those of the
// Windows API.

#include <optional>
#include <string_view>

namespace win32_hotkeys {

inline constexpr unsigned modAlt = 0x0001;
inline constexpr unsigned modControl = 0x0002;
inline constexpr unsigned modShift = 0x0004;
inline constexpr unsigned modWin = 0x0008;
// Key-down only: Windows sends no further WM_HOTKEY while the key is held.
inline constexpr unsigned modNoRepeat = 0x4000;

struct Combination
{
    unsigned modifiers = 0; // MOD_* flags, MOD_NOREPEAT included
    unsigned virtualKey = 0;

    friend bool operator==(const Combination &, const Combination &) = default;
};

namespace detail {

inline std::optional<unsigned> virtualKeyOf(std::string_view key)
{
    if (key.size() == 1) {
        const char c = key.front();
        if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            return unsigned(c); // VK_A..VK_Z, VK_0..VK_9 are the characters
        }
        return std::nullopt;
    }
    if (key.size() >= 2 && key.size() <= 3 && key.front() == 'F') {
        unsigned number = 0;
        for (const char c : key.substr(1)) {
            if (c < '0' || c > '9') {
                return std::nullopt;
            }
            number = number * 10 + unsigned(c - '0');
        }
        if (number >= 1 && number <= 24 && key[1] != '0') {
            return 0x70 + number - 1; // VK_F1..VK_F24
        }
        return std::nullopt;
    }
    struct Named
    {
        std::string_view name;
        unsigned virtualKey;
    };
    static constexpr Named named[] = {
        {"Space", 0x20},        // VK_SPACE
        {"Esc", 0x1B},          // VK_ESCAPE
        {"Minus", 0xBD},        // VK_OEM_MINUS
        {"Equal", 0xBB},        // VK_OEM_PLUS: the "=" / "+" key of the main keyboard
        {"BracketLeft", 0xDB},  // VK_OEM_4
        {"BracketRight", 0xDD}, // VK_OEM_6
    };
    for (const Named &entry : named) {
        if (entry.name == key) {
            return entry.virtualKey;
        }
    }
    return std::nullopt;
}

inline std::optional<unsigned> modifierOf(std::string_view name)
{
    if (name == "Ctrl") {
        return modControl;
    }
    if (name == "Shift") {
        return modShift;
    }
    if (name == "Alt") {
        return modAlt;
    }
    if (name == "Meta") {
        return modWin;
    }
    return std::nullopt;
}

} // namespace detail

// The combination for RegisterHotKey, always with MOD_NOREPEAT; nothing
// for text that names no key Windows can register, or names a modifier
// twice.
inline std::optional<Combination> combinationFromText(std::string_view text)
{
    Combination combination{modNoRepeat, 0};
    while (true) {
        const std::size_t plus = text.find('+');
        if (plus == std::string_view::npos) {
            break;
        }
        const std::optional<unsigned> modifier = detail::modifierOf(text.substr(0, plus));
        if (!modifier || (combination.modifiers & *modifier)) {
            return std::nullopt;
        }
        combination.modifiers |= *modifier;
        text.remove_prefix(plus + 1);
    }
    const std::optional<unsigned> virtualKey = detail::virtualKeyOf(text);
    if (!virtualKey) {
        return std::nullopt;
    }
    combination.virtualKey = *virtualKey;
    return combination;
}

} // namespace win32_hotkeys
