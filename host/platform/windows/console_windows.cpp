#include "host/platform/console.h"

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdio>
#include <fcntl.h>
#include <io.h>

namespace {

// Whether the standard handle leads nowhere: none was given, or it is not
// a file, a pipe or a console.
bool leadsNowhere(DWORD which)
{
    const HANDLE handle = GetStdHandle(which);
    return !handle || handle == INVALID_HANDLE_VALUE || GetFileType(handle) == FILE_TYPE_UNKNOWN;
}

// Points a C stream that has no handle at the console. freopen is the
// usual way; a runtime that refuses to reopen a stream it never had open
// (Wine's msvcrt does) gets a new stream on the console copied over it
// (msvcrt's FILE is a plain structure).
void reopenOnConsole(FILE *stream)
{
    if (std::freopen("CONOUT$", "w", stream)) {
        std::setvbuf(stream, nullptr, _IONBF, 0);
        return;
    }
#ifndef _UCRT
    const HANDLE console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                       nullptr, OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE) {
        return;
    }
    const int descriptor = _open_osfhandle(reinterpret_cast<intptr_t>(console), _O_TEXT);
    FILE *opened = descriptor < 0 ? nullptr : _fdopen(descriptor, "w");
    if (!opened) {
        CloseHandle(console);
        return;
    }
    *stream = *opened;
    std::setvbuf(stream, nullptr, _IONBF, 0);
#endif
}

} // namespace

void attachParentConsole()
{
    const bool output = leadsNowhere(STD_OUTPUT_HANDLE);
    const bool error = leadsNowhere(STD_ERROR_HANDLE);
    if (!output && !error) {
        return;
    }
    // ERROR_ACCESS_DENIED: the process has a console already (Wine gives
    // its GUI programs the console they were started from, though no
    // standard handles to it); its streams are opened on that one.
    if (!AttachConsole(ATTACH_PARENT_PROCESS) && GetLastError() != ERROR_ACCESS_DENIED) {
        return;
    }
    // The C runtime's streams were set up from the empty handles at start:
    // open them again on the console now attached.
    if (output) {
        reopenOnConsole(stdout);
    }
    if (error) {
        reopenOnConsole(stderr);
    }
}
