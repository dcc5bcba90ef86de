#include "host/platform/hotkey_service.h"
#include "host/platform/linux/null_hotkey_backend.h"
#include "host/platform/linux/x11_hotkey_backend.h"

#include <QGuiApplication>

#include <xcb/xcb.h>

std::unique_ptr<SystemHotKeyBackend> makeSystemHotKeyBackend()
{
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    // Other platforms (offscreen) may answer the X11 interface too, without
    // a connection of their own: only the xcb platform's one counts.
    if (application && QGuiApplication::platformName() == QLatin1String("xcb")) {
        auto *x11 = application->nativeInterface<QNativeInterface::QX11Application>();
        xcb_connection_t *connection = x11 ? x11->connection() : nullptr;
        if (connection && !xcb_connection_has_error(connection)) {
            const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
            if (screen) {
                return std::make_unique<X11HotKeyBackend>(connection, screen->root);
            }
        }
    }
    return std::make_unique<NullHotKeyBackend>(application ? QGuiApplication::platformName() : QString());
}
