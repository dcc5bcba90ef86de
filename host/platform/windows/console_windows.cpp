#include "host/platform/console.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>

namespace {

// Whether the standard handle leads nowhere: none was given, or it is not
// a file, a pipe or a console.
bool leadsNowhere(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return !handle || handle == INVALID_HANDLE_VALUE || GetFileType(handle) == FILE_TYPE_UNKNOWN;
}

} // namespace

void attachParentConsole()
{
    const bool output = leadsNowhere(STD_OUTPUT_HANDLE);
    const bool error = leadsNowhere(STD_ERROR_HANDLE);
    if ((!output && !error) || !AttachConsole(ATTACH_PARENT_PROCESS)) {
        return;
    }
    // The C runtime's streams were set up from the empty handles at start:
    // open them again on the console now attached.
    if (output && std::freopen("CONOUT$", "w", stdout)) {
        std::setvbuf(stdout, nullptr, _IONBF, 0);
    }
    if (error && std::freopen("CONOUT$", "w", stderr)) {
        std::setvbuf(stderr, nullptr, _IONBF, 0);
    }
}
