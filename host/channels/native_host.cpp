#include "host/channels/native_host.h"

#include "host/channels/messenger.h"
#include "host/channels/plugin_loader.h"
#include "host/channels/plugin_registrar.h"
#include "host/channels/screen_grabber_handler.h"

#include <QCoreApplication>

void startNativeHost()
{
    static bool started = false;
    if (started) {
        return;
    }
    started = true;

    Messenger &messenger = Messenger::instance();
    registerScreenGrabberHandler(messenger);

    // One registrar handle for the run; it is never destroyed, so the
    // plug-ins live until the process ends.
    static auto *const registrar = new PluginRegistrar(messenger);
    const PluginEntry plugins[] = {
        {QStringLiteral("glassveil_plugin"), "GlassveilPluginCApiRegisterWithRegistrar"},
    };
    for (const PluginEntry &plugin : plugins) {
        loadPlugin(QCoreApplication::applicationDirPath(), plugin, registrar->handle());
    }
}
