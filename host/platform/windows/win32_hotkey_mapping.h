#pragma once

// Turns a hotkey into what RegisterHotKey takes: MOD_* flags and a
// virtual-key code. The program maps a record's Qt key and modifiers
// (combinationForKey): a key that types a character is the key of the
// keyboard layout that types it, as on X11, so Ctrl+[ is Ctrl+8 on a
// German keyboard; keys without a character have fixed codes. The test
// hosts name combinations as text, as the records show them
// (combinationFromText: "Ctrl+Space", "Ctrl+Shift+Equal", the US keys).
// Free of Qt and of the Windows headers, so it builds and is tested
// everywhere; the numbers are those of Qt and of the Windows API.

#include <functional>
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

// The virtual key of a Qt key that types no character.
inline std::optional<unsigned> fixedVirtualKeyOf(unsigned qtKey)
{
    constexpr unsigned keyF1 = 0x01000030;
    if (qtKey >= keyF1 && qtKey < keyF1 + 24) {
        return 0x70 + (qtKey - keyF1); // VK_F1..VK_F24
    }
    struct Fixed
    {
        unsigned qtKey;
        unsigned virtualKey;
    };
    static constexpr Fixed fixed[] = {
        {0x20, 0x20},       // Space: VK_SPACE
        {0x01000000, 0x1B}, // Escape: VK_ESCAPE
        {0x01000001, 0x09}, // Tab: VK_TAB
        {0x01000003, 0x08}, // Backspace: VK_BACK
        {0x01000004, 0x0D}, // Return: VK_RETURN
        {0x01000005, 0x0D}, // Enter: VK_RETURN
        {0x01000006, 0x2D}, // Insert: VK_INSERT
        {0x01000007, 0x2E}, // Delete: VK_DELETE
        {0x01000008, 0x13}, // Pause: VK_PAUSE
        {0x01000009, 0x2C}, // Print: VK_SNAPSHOT
        {0x01000010, 0x24}, // Home: VK_HOME
        {0x01000011, 0x23}, // End: VK_END
        {0x01000012, 0x25}, // Left: VK_LEFT
        {0x01000013, 0x26}, // Up: VK_UP
        {0x01000014, 0x27}, // Right: VK_RIGHT
        {0x01000015, 0x28}, // Down: VK_DOWN
        {0x01000016, 0x21}, // PageUp: VK_PRIOR
        {0x01000017, 0x22}, // PageDown: VK_NEXT
    };
    for (const Fixed &entry : fixed) {
        if (entry.qtKey == qtKey) {
            return entry.virtualKey;
        }
    }
    return std::nullopt;
}

} // namespace detail

// Qt's modifier flags (Qt::KeyboardModifier) as MOD_* flags.
inline constexpr unsigned qtShiftModifier = 0x02000000;
inline constexpr unsigned qtControlModifier = 0x04000000;
inline constexpr unsigned qtAltModifier = 0x08000000;
inline constexpr unsigned qtMetaModifier = 0x10000000;

inline constexpr unsigned modifiersFromQt(unsigned qtModifiers)
{
    return ((qtModifiers & qtControlModifier) ? modControl : 0u) | ((qtModifiers & qtShiftModifier) ? modShift : 0u)
           | ((qtModifiers & qtAltModifier) ? modAlt : 0u) | ((qtModifiers & qtMetaModifier) ? modWin : 0u);
}

// The key of the keyboard layout that types a character (VkKeyScanExW's
// virtual key, whatever shift state the character needs), or nothing when
// no key of the layout types it.
using LayoutLookup = std::function<std::optional<unsigned>(char16_t)>;

// The combination for RegisterHotKey of a Qt key (Qt::Key) with Qt's
// modifier flags, always with MOD_NOREPEAT. A printable ASCII key is
// looked up in the layout by its character (a letter in lower case); the
// modifiers stay those of the record, as the X11 backend grabs the key
// that carries the character with the record's modifiers. Nothing for a
// key Windows cannot register or the layout lacks.
inline std::optional<Combination> combinationForKey(unsigned qtKey, unsigned qtModifiers, const LayoutLookup &layout)
{
    std::optional<unsigned> virtualKey = detail::fixedVirtualKeyOf(qtKey);
    if (!virtualKey && qtKey > 0x20 && qtKey < 0x7F) {
        const char16_t character = (qtKey >= 'A' && qtKey <= 'Z') ? char16_t(qtKey - 'A' + 'a') : char16_t(qtKey);
        virtualKey = layout(character);
    }
    if (!virtualKey || *virtualKey == 0) {
        return std::nullopt;
    }
    return Combination{modifiersFromQt(qtModifiers) | modNoRepeat, *virtualKey};
}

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
