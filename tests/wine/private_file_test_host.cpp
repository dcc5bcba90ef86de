// A small Windows program for the Wine tier: it writes files the way the
// program's private-file writer does, into a folder the caller made
// readable by everyone, and beside them one file made the ordinary way,
// for the caller to read their access lists with wine_probe.
//
//   private_file_test_host <folder>
//
// Writes, in the folder:
//   written.txt   a new file through writeOwnerOnlyFile ("first")
//   replaced.txt  an ordinary file first, then replaced through
//                 writeOwnerOnlyFile ("second")
//   appended.txt  created and appended to through openOwnerOnlyForAppend
//                 ("one\ntwo\n")
//   folder        a folder through createOwnerOnlyFolder
//   ordinary.txt  an ordinary file, which takes the folder's rights
// and prints "WROTE". Exits with 1 and the Windows error of a failed call.

#include "host/platform/windows/owner_only_file.h"

#include <cstdio>
#include <string>

namespace {

int failed(const char *what, DWORD error)
{
    std::printf("FAIL %s: error %lu\n", what, error);
    return 1;
}

// Writes the text to a file just opened and closes it: 0, or the error of
// the opening or the write.
DWORD writeAndClose(HANDLE file, const char *text)
{
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError();
    }
    DWORD written = 0;
    const bool wrote = WriteFile(file, text, DWORD(std::char_traits<char>::length(text)), &written, nullptr);
    const DWORD error = wrote ? 0 : GetLastError();
    CloseHandle(file);
    return error;
}

DWORD writeOrdinary(const std::wstring &path, const char *text)
{
    return writeAndClose(
        CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr), text);
}

DWORD append(const std::wstring &path, const char *text, bool createNew)
{
    return writeAndClose(openOwnerOnlyForAppend(path, createNew), text);
}

} // namespace

int wmain(int argc, wchar_t **argv)
{
    if (argc != 2) {
        std::printf("usage: private_file_test_host <folder>\n");
        return 2;
    }
    const std::wstring folder = std::wstring(argv[1]) + L"\\";
    if (const DWORD error = writeOwnerOnlyFile(folder + L"written.txt", "first", 5, true)) {
        return failed("writeOwnerOnlyFile written.txt", error);
    }
    if (const DWORD error = writeOrdinary(folder + L"replaced.txt", "ordinary")) {
        return failed("CreateFileW replaced.txt", error);
    }
    if (const DWORD error = writeOwnerOnlyFile(folder + L"replaced.txt", "second", 6, false)) {
        return failed("writeOwnerOnlyFile replaced.txt", error);
    }
    if (const DWORD error = append(folder + L"appended.txt", "one\n", true)) {
        return failed("openOwnerOnlyForAppend appended.txt", error);
    }
    if (const DWORD error = append(folder + L"appended.txt", "two\n", false)) {
        return failed("openOwnerOnlyForAppend appended.txt again", error);
    }
    if (append(folder + L"appended.txt", "three\n", true) != ERROR_FILE_EXISTS) {
        return failed("openOwnerOnlyForAppend with createNew took an existing file", 0);
    }
    if (const DWORD error = createOwnerOnlyFolder(folder + L"folder")) {
        return failed("createOwnerOnlyFolder folder", error);
    }
    if (const DWORD error = writeOrdinary(folder + L"ordinary.txt", "ordinary")) {
        return failed("CreateFileW ordinary.txt", error);
    }
    std::printf("WROTE\n");
    return 0;
}
