#pragma once

#include "host/channels/plugin_api.h"

#if defined(_WIN32) && defined(GLASSVEIL_PLUGIN_BUILDING_LIBRARY)
#define GLASSVEIL_PLUGIN_EXPORT __declspec(dllexport)
#elif defined(GLASSVEIL_PLUGIN_BUILDING_LIBRARY)
#define GLASSVEIL_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define GLASSVEIL_PLUGIN_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

// The library's only export: registers the plug-in with the host's
// registrar handle. The host calls it once per handle, before any message
// is sent on the plug-in's channel.
GLASSVEIL_PLUGIN_EXPORT void GlassveilPluginCApiRegisterWithRegistrar(VarnuPluginRegistrar *registrar);

#ifdef __cplusplus
}
#endif
