#include "glassveil_plugin/glassveil_plugin_c_api.h"

#include "glassveil_plugin/glassveil_plugin.h"

void GlassveilPluginCApiRegisterWithRegistrar(VarnuPluginRegistrar *registrar)
{
    glassveil::GlassveilPlugin::RegisterWithRegistrar(&plugin_kit::Registrar::forHandle(registrar));
}
