#pragma once

// The few Windows API calls the plug-in makes, behind one small seam.
// On Windows these are the real calls. Elsewhere a stand-in records the
// display affinity per window and reports a configurable Windows version,
// so the plug-in's logic runs in unit tests on Linux.

#include <cstdint>

#ifdef _WIN32

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

namespace glassveil::win32 {

using WindowHandle = HWND;
using VersionInfo = OSVERSIONINFOEXW;
using ConditionMask = ULONGLONG;

inline WindowHandle GetActiveWindow()
{
    return ::GetActiveWindow();
}

inline bool SetWindowDisplayAffinity(WindowHandle window, std::uint32_t affinity)
{
    return ::SetWindowDisplayAffinity(window, affinity) != FALSE;
}

inline bool GetWindowDisplayAffinity(WindowHandle window, std::uint32_t *affinity)
{
    DWORD value = 0;
    if (!::GetWindowDisplayAffinity(window, &value)) {
        return false;
    }
    *affinity = value;
    return true;
}

inline bool VerifyVersionInfoW(VersionInfo *info, std::uint32_t typeMask, ConditionMask conditionMask)
{
    return ::VerifyVersionInfoW(info, typeMask, conditionMask) != FALSE;
}

inline ConditionMask VerSetConditionMask(ConditionMask conditionMask, std::uint32_t typeMask,
                                         std::uint8_t condition)
{
    return ::VerSetConditionMask(conditionMask, typeMask, condition);
}

} // namespace glassveil::win32

#else

namespace glassveil::win32 {

using WindowHandle = void *;
using ConditionMask = std::uint64_t;

// Same fields and size (284 bytes) as the Windows structure.
struct VersionInfo
{
    std::uint32_t dwOSVersionInfoSize;
    std::uint32_t dwMajorVersion;
    std::uint32_t dwMinorVersion;
    std::uint32_t dwBuildNumber;
    std::uint32_t dwPlatformId;
    char16_t szCSDVersion[128];
    std::uint16_t wServicePackMajor;
    std::uint16_t wServicePackMinor;
    std::uint16_t wSuiteMask;
    std::uint8_t wProductType;
    std::uint8_t wReserved;
};

WindowHandle GetActiveWindow();
bool SetWindowDisplayAffinity(WindowHandle window, std::uint32_t affinity);
// The affinity last set on the window, 0 when none was; fails without a
// window or when told to.
bool GetWindowDisplayAffinity(WindowHandle window, std::uint32_t *affinity);
bool VerifyVersionInfoW(VersionInfo *info, std::uint32_t typeMask, ConditionMask conditionMask);
ConditionMask VerSetConditionMask(ConditionMask conditionMask, std::uint32_t typeMask, std::uint8_t condition);

// Controls of the stand-in, for tests.
namespace standin {
void setWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint16_t servicePackMajor = 0);
void setActiveWindow(WindowHandle window);
void setAffinityFails(bool fails);
void setAffinityReadFails(bool fails);
// The affinity last set on the window (0 when never set).
std::uint32_t affinityOf(WindowHandle window);
int affinityCalls();
// Back to Windows 10.0, no active window, no affinities.
void reset();
} // namespace standin

} // namespace glassveil::win32

#endif

static_assert(sizeof(glassveil::win32::VersionInfo) == 284, "the version structure is 284 bytes");
