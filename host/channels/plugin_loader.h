#pragma once

#include "host/channels/plugin_api.h"

#include <QString>

// One native plug-in the host registers at start: its library's base name
// (no prefix or suffix: "glassveil_plugin" is glassveil_plugin.dll on
// Windows, glassveil_plugin.so on Linux) and its one export.
struct PluginEntry
{
    QString library;
    const char *registerFunction;
};

// Loads the plug-in from the given folder (never from a search path) and
// calls its export once with the registrar handle. A plug-in that is
// missing or lacks its export is reported on the console and skipped.
// Returns whether the plug-in was registered. The library stays loaded for
// the rest of the process.
bool loadPlugin(const QString &folder, const PluginEntry &plugin, VarnuPluginRegistrar *registrar);
