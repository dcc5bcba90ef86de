#include "glassveil_plugin/glassveil_plugin.h"

#include "glassveil_plugin/win32_shim.h"

#include <string>

namespace glassveil {

namespace {

constexpr const char *kChannelName = "glassveil";

constexpr std::uint32_t kAffinityExcludeFromCapture = 0x11; // WDA_EXCLUDEFROMCAPTURE
constexpr std::uint32_t kAffinityNone = 0;                  // WDA_NONE

// Type-mask bits and the comparison of VerifyVersionInfoW.
constexpr std::uint32_t kVerMinorVersion = 0x0000001;
constexpr std::uint32_t kVerMajorVersion = 0x0000002;
constexpr std::uint32_t kVerServicePackMajor = 0x0000020;
constexpr std::uint8_t kVerGreaterEqual = 3;
constexpr std::uint32_t kVersionTypeMask = kVerMajorVersion | kVerMinorVersion | kVerServicePackMajor;
static_assert(kVersionTypeMask == 0x23);

// Whether the running Windows is at least major.minor with service pack 0.
bool isWindowsVersionOrGreater(std::uint32_t major, std::uint32_t minor)
{
    win32::VersionInfo info{};
    info.dwOSVersionInfoSize = 284;
    info.dwMajorVersion = major;
    info.dwMinorVersion = minor;
    info.wServicePackMajor = 0;

    win32::ConditionMask conditions = 0;
    conditions = win32::VerSetConditionMask(conditions, kVerMajorVersion, kVerGreaterEqual);
    conditions = win32::VerSetConditionMask(conditions, kVerMinorVersion, kVerGreaterEqual);
    conditions = win32::VerSetConditionMask(conditions, kVerServicePackMajor, kVerGreaterEqual);
    return win32::VerifyVersionInfoW(&info, kVersionTypeMask, conditions);
}

void setActiveWindowAffinity(std::uint32_t affinity)
{
    const win32::WindowHandle window = win32::GetActiveWindow();
    if (window) {
        // Not examined: the caller learns only that the plug-in is present.
        win32::SetWindowDisplayAffinity(window, affinity);
    }
}

// Answers the display affinity of the active window, the one
// "blockScreenshots" sets, as Windows reports it; null when there is no
// active window or Windows does not answer. Like every method of this
// plug-in it never answers an error: the caller learns the value or that
// there is none.
void replyActiveWindowAffinity(plugin_kit::MethodReply &result)
{
    const win32::WindowHandle window = win32::GetActiveWindow();
    std::uint32_t affinity = 0;
    if (!window || !win32::GetWindowDisplayAffinity(window, &affinity)) {
        result.success(codec::Value());
        return;
    }
    result.success(codec::Value(std::int64_t(affinity)));
}

} // namespace

void GlassveilPlugin::RegisterWithRegistrar(plugin_kit::Registrar *registrar)
{
    plugin_kit::MethodChannel channel(&registrar->messenger(), kChannelName);
    auto plugin = std::make_unique<GlassveilPlugin>();
    GlassveilPlugin *const handler = plugin.get();
    channel.setMethodCallHandler([handler](const codec::MethodCall &call,
                                           std::unique_ptr<plugin_kit::MethodReply> reply) {
        handler->OnMethodCall(call, std::move(reply));
    });
    registrar->addPlugin(std::move(plugin));
}

GlassveilPlugin::~GlassveilPlugin() = default;

void GlassveilPlugin::OnMethodCall(const codec::MethodCall &method_call,
                                   std::unique_ptr<plugin_kit::MethodReply> result)
{
    const std::string &method = method_call.method;
    if (method == "getPlatformVersion") {
        std::string version = "Windows ";
        if (isWindowsVersionOrGreater(10, 0)) {
            version += "10+";
        } else if (isWindowsVersionOrGreater(6, 2)) {
            version += "8";
        } else if (isWindowsVersionOrGreater(6, 1)) {
            version += "7";
        }
        result->success(codec::Value(std::move(version)));
    } else if (method == "blockScreenshots") {
        setActiveWindowAffinity(kAffinityExcludeFromCapture);
        result->success(codec::Value(true));
    } else if (method == "unblockScreenshots") {
        setActiveWindowAffinity(kAffinityNone);
        result->success(codec::Value(true));
    } else if (method == "getDisplayAffinity") {
        replyActiveWindowAffinity(*result);
    } else {
        result->notImplemented();
    }
}

} // namespace glassveil
