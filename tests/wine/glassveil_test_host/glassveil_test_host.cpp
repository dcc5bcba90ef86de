// A small Windows host for the capture-exclusion plug-in, run under Wine by
// the Windows test tier. It loads glassveil_plugin.dll from its own folder,
// registers it through the plug-in C interface with a registrar of its own,
// and sends the channel's methods through the real codec.
//
//   glassveil_test_host version <expected reply>
//   glassveil_test_host channel
//
// Prints one line per check and exits with 0 when every check passed.

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include "host/channels/plugin_api.h"
#include "host/channels/standard_codec.h"
#include "tests/support/pass_fail.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

struct Handler
{
    VarnuMessageHandler function;
    void *userData;
};

struct VarnuMessenger
{
    std::map<std::string, Handler> handlers;
};

struct VarnuResponse
{
    bool answered = false;
    std::optional<codec::Bytes> reply;
};

struct TestRegistrar : VarnuPluginRegistrar
{
    VarnuMessenger messenger;
    std::vector<std::pair<VarnuRegistrarDestroyed, void *>> onDestroy;
};

namespace {

using pass_fail::check;
using pass_fail::failures;

VarnuMessenger *registrarMessenger(VarnuPluginRegistrar *registrar)
{
    return &static_cast<TestRegistrar *>(registrar)->messenger;
}

void registrarOnDestroy(VarnuPluginRegistrar *registrar, VarnuRegistrarDestroyed callback, void *userData)
{
    static_cast<TestRegistrar *>(registrar)->onDestroy.emplace_back(callback, userData);
}

void messengerSetHandler(VarnuMessenger *messenger, const char *channel, VarnuMessageHandler handler,
                         void *userData)
{
    if (handler) {
        messenger->handlers[channel] = Handler{handler, userData};
    } else {
        messenger->handlers.erase(channel);
    }
}

void messengerSend(VarnuMessenger *, const char *, const uint8_t *, size_t, VarnuReplyCallback onReply,
                   void *userData)
{
    // Nothing on the host side listens; answer "unhandled".
    if (onReply) {
        onReply(nullptr, 0, 0, userData);
    }
}

int responsesAnswered = 0;
int responsesAnsweredTwice = 0;

void responseSend(VarnuResponse *response, const uint8_t *reply, size_t replySize)
{
    if (response->answered) {
        ++responsesAnsweredTwice;
        return;
    }
    ++responsesAnswered;
    response->answered = true;
    if (reply || replySize) {
        response->reply = codec::Bytes(reply, reply + replySize);
    }
}

const VarnuHostApi hostApi = {sizeof(VarnuHostApi), VARNU_PLUGIN_API_VERSION, &registrarMessenger,
                              &registrarOnDestroy,  &messengerSetHandler,     &messengerSend,
                              &responseSend};

// Sends raw bytes to a channel and returns the handler's answer, or none
// when no handler is installed or it gave none.
std::optional<codec::Bytes> sendRaw(TestRegistrar &registrar, const std::string &channel,
                                    const codec::Bytes &message)
{
    const auto found = registrar.messenger.handlers.find(channel);
    if (found == registrar.messenger.handlers.end()) {
        return std::nullopt;
    }
    VarnuResponse response;
    found->second.function(&registrar.messenger, channel.c_str(), message.data(), message.size(), &response,
                           found->second.userData);
    if (!response.answered) {
        return std::nullopt;
    }
    return response.reply;
}

std::optional<codec::Reply> call(TestRegistrar &registrar, const std::string &method, codec::Value arguments = {})
{
    const auto bytes = sendRaw(registrar, "glassveil", codec::encodeMethodCall({method, std::move(arguments)}));
    if (!bytes) {
        return std::nullopt;
    }
    try {
        return codec::decodeReply(*bytes);
    } catch (const codec::DecodeError &) {
        return std::nullopt;
    }
}

bool isSuccessTrue(const std::optional<codec::Reply> &reply)
{
    return reply && reply->kind == codec::Reply::Kind::Success && reply->result.type() == codec::Type::Bool &&
           reply->result.asBool();
}

// The integer of a success reply, or none for any other reply.
std::optional<std::int64_t> integerOf(const std::optional<codec::Reply> &reply)
{
    if (!reply || reply->kind != codec::Reply::Kind::Success || !reply->result.isInteger()) {
        return std::nullopt;
    }
    return reply->result.asInteger();
}

bool isSuccessNull(const std::optional<codec::Reply> &reply)
{
    return reply && reply->kind == codec::Reply::Kind::Success && reply->result.isNull();
}

bool isNotImplemented(const std::optional<codec::Reply> &reply)
{
    return reply && reply->kind == codec::Reply::Kind::NotImplemented;
}

std::wstring ownFolder()
{
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    const auto slash = folder.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : folder.substr(0, slash + 1);
}

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    return DefWindowProcW(window, message, wParam, lParam);
}

void pumpMessages()
{
    MSG message;
    for (int i = 0; i < 50; ++i) {
        while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&message);
            DispatchMessageW(&message);
        }
        Sleep(10);
    }
}

HWND createActiveWindow()
{
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = &windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"GlassveilTestHostWindow";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowExW(0, windowClass.lpszClassName, L"Glassveil test host", WS_OVERLAPPEDWINDOW,
                                  100, 100, 400, 300, nullptr, nullptr, windowClass.hInstance, nullptr);
    if (!window) {
        return nullptr;
    }
    ShowWindow(window, SW_SHOW);
    SetForegroundWindow(window);
    SetActiveWindow(window);
    pumpMessages();
    return window;
}

// What GetWindowDisplayAffinity reports, or none when this system does not
// answer it.
std::optional<DWORD> displayAffinity(HWND window)
{
    DWORD affinity = 0xffffffff;
    if (!GetWindowDisplayAffinity(window, &affinity)) {
        return std::nullopt;
    }
    return affinity;
}

void checkChannel(TestRegistrar &registrar)
{
    HWND window = createActiveWindow();
    check(window != nullptr, "a test window was created");
    check(GetActiveWindow() == window, "the test window is the active window of this thread");

    // Wine accepts SetWindowDisplayAffinity but does not keep the affinity;
    // find out on a throw-away window whether this system does.
    bool affinityKept = false;
    if (HWND probe = CreateWindowExW(0, L"GlassveilTestHostWindow", L"probe", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50,
                                     nullptr, nullptr, GetModuleHandleW(nullptr), nullptr)) {
        SetWindowDisplayAffinity(probe, 0x11);
        affinityKept = displayAffinity(probe) == std::optional<DWORD>(0x11);
        DestroyWindow(probe);
        SetActiveWindow(window);
        pumpMessages();
    }
    if (!affinityKept) {
        std::printf("NOTE this system does not keep a window's display affinity; the affinity is not checked\n");
    }

    // getDisplayAffinity answers what this system reports for the window:
    // the affinity blockScreenshots set, where the system keeps it.
    const auto checkAffinityAnswer = [&](const char *after, DWORD set) {
        const auto answer = integerOf(call(registrar, "getDisplayAffinity"));
        const auto reported = displayAffinity(window);
        check(answer.has_value(), std::string("after ") + after + " getDisplayAffinity answers an integer");
        if (!answer) {
            return;
        }
        std::printf("NOTE after %s getDisplayAffinity answers %lld, the system reports %s\n", after,
                    static_cast<long long>(*answer), reported ? std::to_string(*reported).c_str() : "nothing");
        if (reported) {
            check(*answer == std::int64_t(*reported),
                  std::string("after ") + after + " getDisplayAffinity answers what the system reports");
        }
        if (affinityKept) {
            check(*answer == std::int64_t(set),
                  std::string("after ") + after + " getDisplayAffinity answers " + std::to_string(set) + " (got "
                      + std::to_string(*answer) + ")");
        }
    };

    check(isSuccessTrue(call(registrar, "blockScreenshots")), "blockScreenshots answers true");
    const auto blocked = affinityKept ? displayAffinity(window) : std::nullopt;
    if (blocked) {
        check(*blocked == 0x11, "after blockScreenshots the window's display affinity is 0x11 (got " +
                                    std::to_string(*blocked) + ")");
    }
    checkAffinityAnswer("blockScreenshots", 0x11);
    check(isSuccessTrue(call(registrar, "blockScreenshots")), "a second blockScreenshots answers true");

    codec::Map arguments;
    arguments.push_back({codec::Value("enabled"), codec::Value(false)});
    check(isSuccessTrue(call(registrar, "blockScreenshots", codec::Value(std::move(arguments)))),
          "blockScreenshots with arguments answers true");
    check(isSuccessTrue(call(registrar, "blockScreenshots", codec::Value(std::int32_t(0)))),
          "blockScreenshots with an integer argument answers true");

    check(isSuccessTrue(call(registrar, "unblockScreenshots")), "unblockScreenshots answers true");
    const auto unblocked = affinityKept ? displayAffinity(window) : std::nullopt;
    if (unblocked) {
        check(*unblocked == 0, "after unblockScreenshots the window's display affinity is 0 (got " +
                                   std::to_string(*unblocked) + ")");
    }
    checkAffinityAnswer("unblockScreenshots", 0);
    check(isSuccessTrue(call(registrar, "blockScreenshots")), "blockScreenshots again answers true");
    checkAffinityAnswer("a second blockScreenshots", 0x11);

    for (const char *variant :
         {"BlockScreenshots", "blockscreenshots", "blockScreenshots ", " blockScreenshots", "UNBLOCKSCREENSHOTS",
          "getplatformversion", "getPlatformVersion ", "GetDisplayAffinity", "getDisplayAffinity ", "", "grabScreen"}) {
        check(isNotImplemented(call(registrar, variant)),
              std::string("\"") + variant + "\" is not implemented");
    }

    const auto garbage = sendRaw(registrar, "glassveil", codec::Bytes{0x06, 0x05, 'a'});
    bool answeredWithError = false;
    if (garbage) {
        try {
            answeredWithError = codec::decodeReply(*garbage).kind == codec::Reply::Kind::Error;
        } catch (const codec::DecodeError &) {
        }
    }
    check(answeredWithError, "an undecodable message is answered with an error by the kit");

    DestroyWindow(window);
    check(isSuccessTrue(call(registrar, "blockScreenshots")), "blockScreenshots without an active window answers true");
    check(GetActiveWindow() == nullptr, "no window is active any more");
    check(isSuccessNull(call(registrar, "getDisplayAffinity")),
          "getDisplayAffinity without an active window answers null, not an error");
}

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: glassveil_test_host version <expected> | channel\n");
        return 2;
    }
    const std::string mode = argv[1];

    const std::wstring dll = ownFolder() + L"glassveil_plugin.dll";
    HMODULE library = LoadLibraryW(dll.c_str());
    check(library != nullptr, "glassveil_plugin.dll loads");
    if (!library) {
        return 1;
    }
    const auto registerPlugin = reinterpret_cast<VarnuPluginRegisterFunction>(
        reinterpret_cast<void *>(GetProcAddress(library, "GlassveilPluginCApiRegisterWithRegistrar")));
    check(registerPlugin != nullptr, "the export GlassveilPluginCApiRegisterWithRegistrar is found");
    if (!registerPlugin) {
        return 1;
    }

    auto *registrar = new TestRegistrar();
    registrar->api = &hostApi;
    registerPlugin(registrar);
    check(registrar->messenger.handlers.count("glassveil") == 1, "a handler is installed on \"glassveil\"");
    check(registrar->messenger.handlers.size() == 1, "no other channel is served");

    if (mode == "version") {
        const std::string expected = argc > 2 ? argv[2] : "";
        const auto reply = call(*registrar, "getPlatformVersion");
        const bool isText = reply && reply->kind == codec::Reply::Kind::Success &&
                            reply->result.type() == codec::Type::String;
        const std::string got = isText ? reply->result.asString() : std::string("<no text reply>");
        check(isText && got == expected, "getPlatformVersion answers \"" + got + "\", expected \"" + expected + "\"");
        OSVERSIONINFOW info{};
        info.dwOSVersionInfoSize = sizeof info;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
        GetVersionExW(&info);
#pragma GCC diagnostic pop
        std::printf("NOTE this process sees Windows %lu.%lu\n", static_cast<unsigned long>(info.dwMajorVersion),
                    static_cast<unsigned long>(info.dwMinorVersion));
    } else if (mode == "channel") {
        checkChannel(*registrar);
    } else {
        std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
        return 2;
    }

    // Destroying the handle destroys the kit's registrar object and the
    // plug-in with it; its handler goes away.
    const auto callbacks = registrar->onDestroy;
    for (const auto &[callback, userData] : callbacks) {
        callback(registrar, userData);
    }
    check(registrar->messenger.handlers.empty(), "destroying the registrar handle removes the plug-in's handler");
    check(responsesAnsweredTwice == 0, "no message was answered twice");
    delete registrar;

    std::printf("%s\n", failures == 0 ? "ALL PASSED" : "SOME CHECKS FAILED");
    return failures == 0 ? 0 : 1;
}
