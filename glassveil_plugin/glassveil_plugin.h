#pragma once

#include "host/channels/plugin_kit.h"

#include <memory>

namespace glassveil {

// Serves the "glassveil" channel: sets the display affinity of the active
// window so Windows leaves it out of screen captures, and reports the
// Windows version.
class GlassveilPlugin : public plugin_kit::Plugin
{
public:
    static void RegisterWithRegistrar(plugin_kit::Registrar *registrar);

    GlassveilPlugin() = default;
    ~GlassveilPlugin() override;

    GlassveilPlugin(const GlassveilPlugin &) = delete;
    GlassveilPlugin &operator=(const GlassveilPlugin &) = delete;

    // Answers the call through the reply exactly once. Arguments are
    // never read.
    void OnMethodCall(const codec::MethodCall &method_call, std::unique_ptr<plugin_kit::MethodReply> result);
};

} // namespace glassveil
