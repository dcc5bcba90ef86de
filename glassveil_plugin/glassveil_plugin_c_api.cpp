#include "glassveil_plugin/glassveil_plugin_c_api.h"

#include "glassveil_plugin/glassveil_plugin.h"

void GlassveilPluginCApiRegisterWithRegistrar(VarnuPluginRegistrar *registrar)
{
    if (!registrar || !registrar->api) {
        return;
    }
    // Nothing may unwind into the host through the C interface: a
    // registration that fails leaves the program without the channel.
    try {
        glassveil::GlassveilPlugin::RegisterWithRegistrar(&plugin_kit::Registrar::forHandle(registrar));
    } catch (...) {
    }
}
