// A small Windows program the Wine tier runs beside the program under test,
// to read and prepare what a user cannot see: the Credential Manager and the
// program's top-level window as the Windows API reports it.
//
//   wine_probe cred-write <target> <text>   stores a generic credential
//   wine_probe cred-read <target>           prints one, or exits with 2
//   wine_probe cred-list <filter>           prints the targets matching
//   wine_probe window <title>               prints the window's facts
//
// Text is UTF-8 on the command line and in the output. Exits with 1 on a
// failed call, printing the Windows error.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#include <wincred.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

std::string utf8(const wchar_t *text, int length = -1)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size_t(size) : 0, '\0');
    if (size > 0) {
        WideCharToMultiByte(CP_UTF8, 0, text, length, out.data(), size, nullptr, nullptr);
    }
    if (length < 0 && !out.empty()) {
        out.pop_back(); // the terminating zero
    }
    return out;
}

int failed(const char *call)
{
    std::printf("FAILED %s: error %lu\n", call, GetLastError());
    return 1;
}

int credWrite(const wchar_t *target, const wchar_t *text)
{
    std::string blob = utf8(text);
    CREDENTIALW credential = {};
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t *>(target);
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.CredentialBlob = reinterpret_cast<BYTE *>(blob.data());
    credential.CredentialBlobSize = DWORD(blob.size());
    return CredWriteW(&credential, 0) ? 0 : failed("CredWriteW");
}

int credRead(const wchar_t *target)
{
    PCREDENTIALW credential = nullptr;
    if (!CredReadW(target, CRED_TYPE_GENERIC, 0, &credential)) {
        if (GetLastError() == ERROR_NOT_FOUND) {
            std::printf("NOT FOUND\n");
            return 2;
        }
        return failed("CredReadW");
    }
    std::fwrite(credential->CredentialBlob, 1, credential->CredentialBlobSize, stdout);
    std::printf("\n");
    CredFree(credential);
    return 0;
}

int credList(const wchar_t *filter)
{
    DWORD count = 0;
    PCREDENTIALW *credentials = nullptr;
    if (!CredEnumerateW(filter, 0, &count, &credentials)) {
        return GetLastError() == ERROR_NOT_FOUND ? 0 : failed("CredEnumerateW");
    }
    for (DWORD i = 0; i < count; ++i) {
        std::printf("%s\n", utf8(credentials[i]->TargetName).c_str());
    }
    CredFree(credentials);
    return 0;
}

int window(const wchar_t *title)
{
    const HWND handle = FindWindowW(nullptr, title);
    if (!handle) {
        return failed("FindWindowW");
    }
    RECT frame = {};
    RECT client = {};
    GetWindowRect(handle, &frame);
    GetClientRect(handle, &client);
    const LONG style = GetWindowLongW(handle, GWL_STYLE);
    const LONG extended = GetWindowLongW(handle, GWL_EXSTYLE);
    DWORD affinity = 0;
    if (!GetWindowDisplayAffinity(handle, &affinity)) {
        return failed("GetWindowDisplayAffinity");
    }
    std::printf("hwnd=%p client=%ldx%ld frame=%ldx%ld style=0x%08lx exstyle=0x%08lx affinity=0x%lx\n",
                static_cast<void *>(handle), client.right,
                client.bottom, frame.right - frame.left, frame.bottom - frame.top, static_cast<unsigned long>(style),
                static_cast<unsigned long>(extended), affinity);
    std::printf("caption=%d topmost=%d transparent=%d layered=%d visible=%d\n", (style & WS_CAPTION) == WS_CAPTION,
                (extended & WS_EX_TOPMOST) != 0, (extended & WS_EX_TRANSPARENT) != 0,
                (extended & WS_EX_LAYERED) != 0, IsWindowVisible(handle) != FALSE);
    return 0;
}

} // namespace

int main()
{
    int count = 0;
    wchar_t **arguments = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!arguments || count < 3) {
        std::printf("usage: wine_probe cred-write|cred-read|cred-list|window ...\n");
        return 64;
    }
    const std::wstring command = arguments[1];
    if (command == L"cred-write" && count == 4) {
        return credWrite(arguments[2], arguments[3]);
    }
    if (command == L"cred-read" && count == 3) {
        return credRead(arguments[2]);
    }
    if (command == L"cred-list" && count == 3) {
        return credList(arguments[2]);
    }
    if (command == L"window" && count == 3) {
        return window(arguments[2]);
    }
    std::printf("unknown command or arguments\n");
    return 64;
}
