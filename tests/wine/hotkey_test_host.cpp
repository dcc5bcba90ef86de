// A small Windows program for the Wine tier: it registers Ctrl+Space and
// Ctrl+Esc system-wide through the program's own Win32 hotkey registry
// (RegisterHotKey with MOD_NOREPEAT, WM_HOTKEY dispatch), shows a window
// titled "Varnu hotkey host" and prints "READY". A script then presses the
// keys with xdotool; each WM_HOTKEY that reaches a handler prints
// "HOTKEY <combination>". The program ends with 0 once both have fired,
// or with 1 after 20 seconds.
//
//   hotkey_test_host            Ctrl+Space and Ctrl+Esc
//   hotkey_test_host layout     Ctrl+[ and Ctrl+] as the program maps its
//                               records: the keys of the keyboard layout
//                               that type "[" and "]"
//
// Before that it checks the registry against the real API: a combination
// registered twice through it is registered with Windows once, a
// combination already held is refused as "taken by another program", and
// a removed combination can be registered again.
//
// "hotkey_test_host.exe hold [<combination>...]" instead only shows its
// window and holds the combinations, as another program would: it prints
// "HELD <combination>" (or "REFUSED <combination>: <reason>") for each,
// then "READY", and keeps them until it is ended.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host/platform/windows/win32_hotkey_mapping.h"
#include "host/platform/windows/win32_hotkey_registry.h"
#include "tests/support/pass_fail.h"

#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

using pass_fail::check;
using pass_fail::failures;

win32_hotkeys::Combination combination(const char *text)
{
    return win32_hotkeys::combinationFromText(text).value_or(win32_hotkeys::Combination{});
}

void checkRegistry()
{
    Win32HotKeyRegistry first;
    Win32HotKeyRegistry second;
    const auto f9 = combination("Ctrl+Shift+F9");
    check(!first.add("a", f9, [] {}), "Ctrl+Shift+F9 registers");
    check(!first.add("b", f9, [] {}), "a second record of the same combination shares the registration");
    const auto refused = second.add("c", f9, [] {});
    check(refused && *refused == "taken by another program",
          "a combination already held is taken by another program: " + refused.value_or("(registered)"));
    first.remove("a");
    check(bool(second.add("d", f9, [] {})), "still held while one record of it remains");
    first.remove("b");
    check(!second.add("e", f9, [] {}), "free again once its last record is removed");
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_DESTROY) {
        PostQuitMessage(failures == 0 ? 0 : 1);
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

// The host's window, "Varnu hotkey host": Wine hands keys to its programs
// only while one of their windows has the focus.
HWND showWindow()
{
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = instance;
    windowClass.lpszClassName = L"VarnuHotkeyHost";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, L"VarnuHotkeyHost", L"Varnu hotkey host", WS_OVERLAPPEDWINDOW, 100, 100, 400,
                                  200, nullptr, nullptr, instance, nullptr);
    ShowWindow(window, SW_SHOW);
    UpdateWindow(window);
    return window;
}

} // namespace

int hold(int count, wchar_t **arguments)
{
    showWindow();
    Win32HotKeyRegistry registry;
    for (int i = 2; i < count; ++i) {
        const std::wstring wide = arguments[i];
        const std::string text(wide.begin(), wide.end());
        const auto refused = registry.add(text, combination(text.c_str()), [] {});
        if (refused) {
            std::printf("REFUSED %s: %s\n", text.c_str(), refused->c_str());
        } else {
            std::printf("HELD %s\n", text.c_str());
        }
    }
    std::printf("READY\n");
    std::fflush(stdout);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (!registry.dispatch(message)) {
            DispatchMessageW(&message);
        }
    }
    return 0;
}

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (arguments && count >= 2 && std::wstring(arguments[1]) == L"hold") {
        return hold(count, arguments);
    }
    const bool layout = arguments && count == 2 && std::wstring(arguments[1]) == L"layout";
    checkRegistry();

    HWND window = showWindow();

    // The two hotkeys of this run: their names and combinations.
    struct Pair
    {
        const char *name;
        win32_hotkeys::Combination combination;
    };
    Pair pairs[2] = {{"Ctrl+Space", combination("Ctrl+Space")}, {"Ctrl+Esc", combination("Ctrl+Esc")}};
    if (layout) {
        const auto control = win32_hotkeys::qtControlModifier;
        pairs[0] = {"Ctrl+[", win32_hotkeys::combinationInLayout('[', control).value_or(win32_hotkeys::Combination{})};
        pairs[1] = {"Ctrl+]", win32_hotkeys::combinationInLayout(']', control).value_or(win32_hotkeys::Combination{})};
        for (const Pair &pair : pairs) {
            std::printf("KEY %s is virtual key 0x%02X with modifiers 0x%04X\n", pair.name,
                        pair.combination.virtualKey, pair.combination.modifiers);
        }
    }
    bool space = false;
    bool escape = false;
    Win32HotKeyRegistry registry;
    const auto spaceRefused = registry.add("first", pairs[0].combination, [&] {
        std::printf("HOTKEY %s\n", pairs[0].name);
        std::fflush(stdout);
        space = true;
    });
    check(!spaceRefused, std::string(pairs[0].name) + " registers");
    const auto escapeRefused = registry.add("second", pairs[1].combination, [&] {
        std::printf("HOTKEY %s\n", pairs[1].name);
        std::fflush(stdout);
        escape = true;
    });
    check(!escapeRefused, std::string(pairs[1].name) + " registers");
    std::printf("READY\n");
    std::fflush(stdout);

    SetTimer(nullptr, 0, 20000, nullptr);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        if (message.message == WM_TIMER && message.hwnd == nullptr) {
            check(false, std::string("both hotkeys fired in time (") + pairs[0].name + ": " + (space ? "yes" : "no")
                             + ", " + pairs[1].name + ": " + (escape ? "yes" : "no") + ")");
            break;
        }
        if (registry.dispatch(message)) {
            if (space && escape) {
                check(true, "both hotkeys reached their handlers");
                break;
            }
            continue;
        }
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
    DestroyWindow(window);
    return failures == 0 ? 0 : 1;
}
