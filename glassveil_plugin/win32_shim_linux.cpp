// The stand-in for the Windows API on other systems (see win32_shim.h).

#include "win32_shim.h"

#include <map>

namespace glassveil::win32 {

namespace {

struct StandIn
{
    std::uint32_t major = 10;
    std::uint32_t minor = 0;
    std::uint16_t servicePackMajor = 0;
    WindowHandle activeWindow = nullptr;
    bool affinityFails = false;
    bool affinityReadFails = false;
    int affinityCalls = 0;
    std::map<WindowHandle, std::uint32_t> affinities;
};

StandIn &standIn()
{
    static StandIn state;
    return state;
}

// Bits of the type mask and the comparison operators, as Windows defines
// them.
constexpr std::uint32_t kMinorVersion = 0x01;
constexpr std::uint32_t kMajorVersion = 0x02;
constexpr std::uint32_t kServicePackMajor = 0x20;
constexpr std::uint8_t kEqual = 1;
constexpr std::uint8_t kGreater = 2;
constexpr std::uint8_t kGreaterEqual = 3;
constexpr std::uint8_t kLess = 4;
constexpr std::uint8_t kLessEqual = 5;

int bitIndex(std::uint32_t bit)
{
    int index = 0;
    while (bit > 1) {
        bit >>= 1;
        ++index;
    }
    return index;
}

std::uint8_t conditionFor(ConditionMask mask, std::uint32_t bit)
{
    return static_cast<std::uint8_t>((mask >> (3 * bitIndex(bit))) & 0x7);
}

bool compare(std::int64_t actual, std::int64_t wanted, std::uint8_t condition)
{
    switch (condition) {
    case kEqual:
        return actual == wanted;
    case kGreater:
        return actual > wanted;
    case kGreaterEqual:
        return actual >= wanted;
    case kLess:
        return actual < wanted;
    case kLessEqual:
        return actual <= wanted;
    default:
        return false;
    }
}

} // namespace

WindowHandle GetActiveWindow()
{
    return standIn().activeWindow;
}

bool SetWindowDisplayAffinity(WindowHandle window, std::uint32_t affinity)
{
    StandIn &state = standIn();
    ++state.affinityCalls;
    if (!window || state.affinityFails) {
        return false;
    }
    state.affinities[window] = affinity;
    return true;
}

bool GetWindowDisplayAffinity(WindowHandle window, std::uint32_t *affinity)
{
    const StandIn &state = standIn();
    if (!window || !affinity || state.affinityReadFails) {
        return false;
    }
    const auto found = state.affinities.find(window);
    *affinity = found == state.affinities.end() ? 0 : found->second;
    return true;
}

bool VerifyVersionInfoW(VersionInfo *info, std::uint32_t typeMask, ConditionMask conditionMask)
{
    if (!info || info->dwOSVersionInfoSize != sizeof(VersionInfo) || typeMask == 0 || conditionMask == 0) {
        return false;
    }
    const StandIn &state = standIn();
    struct Field
    {
        std::uint32_t bit;
        std::int64_t actual;
        std::int64_t wanted;
    };
    const Field fields[] = {
        {kMajorVersion, state.major, info->dwMajorVersion},
        {kMinorVersion, state.minor, info->dwMinorVersion},
        {kServicePackMajor, state.servicePackMajor, info->wServicePackMajor},
    };
    // Major, minor and service pack compared together with "greater or
    // equal" rank as one version number, as Windows does; otherwise each
    // field is compared on its own.
    bool allGreaterEqual = true;
    for (const Field &field : fields) {
        if ((typeMask & field.bit) && conditionFor(conditionMask, field.bit) != kGreaterEqual) {
            allGreaterEqual = false;
        }
    }
    if (allGreaterEqual) {
        for (const Field &field : fields) {
            if (!(typeMask & field.bit) || field.actual == field.wanted) {
                continue;
            }
            return field.actual > field.wanted;
        }
        return true;
    }
    for (const Field &field : fields) {
        if ((typeMask & field.bit) && !compare(field.actual, field.wanted, conditionFor(conditionMask, field.bit))) {
            return false;
        }
    }
    return true;
}

ConditionMask VerSetConditionMask(ConditionMask conditionMask, std::uint32_t typeMask, std::uint8_t condition)
{
    for (std::uint32_t bit = 1; bit != 0 && bit <= 0x80; bit <<= 1) {
        if (typeMask & bit) {
            const int shift = 3 * bitIndex(bit);
            conditionMask &= ~(ConditionMask(0x7) << shift);
            conditionMask |= ConditionMask(condition & 0x7) << shift;
        }
    }
    return conditionMask;
}

namespace standin {

void setWindowsVersion(std::uint32_t major, std::uint32_t minor, std::uint16_t servicePackMajor)
{
    standIn().major = major;
    standIn().minor = minor;
    standIn().servicePackMajor = servicePackMajor;
}

void setActiveWindow(WindowHandle window)
{
    standIn().activeWindow = window;
}

void setAffinityFails(bool fails)
{
    standIn().affinityFails = fails;
}

void setAffinityReadFails(bool fails)
{
    standIn().affinityReadFails = fails;
}

std::uint32_t affinityOf(WindowHandle window)
{
    const auto &affinities = standIn().affinities;
    const auto found = affinities.find(window);
    return found == affinities.end() ? 0 : found->second;
}

int affinityCalls()
{
    return standIn().affinityCalls;
}

void reset()
{
    standIn() = StandIn();
}

} // namespace standin

} // namespace glassveil::win32
