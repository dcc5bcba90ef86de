#pragma once

#include "host/channels/plugin_api.h"

#include <memory>

class Messenger;

// The host's side of the plug-in C interface: one registrar handle over a
// messenger. Plug-ins receive handle() through their export. Destroying
// this object destroys the handle: plug-ins are told first (their kit
// releases its registrar object and plug-ins), then their channel handlers
// are removed.
class PluginRegistrar
{
public:
    explicit PluginRegistrar(Messenger &messenger);
    ~PluginRegistrar();
    PluginRegistrar(const PluginRegistrar &) = delete;
    PluginRegistrar &operator=(const PluginRegistrar &) = delete;

    VarnuPluginRegistrar *handle();

    struct State;

private:
    std::unique_ptr<State> _state;
};
