#include "host/platform/linux/null_hotkey_backend.h"

#include "host/platform/platform_log.h"

NullHotKeyBackend::NullHotKeyBackend(QString platformName) : _platformName(std::move(platformName)) {}

void NullHotKeyBackend::grab(const HotKey &, std::function<void()>)
{
    if (!_warned) {
        _warned = true;
        qCWarning(platformLog).noquote()
            << QStringLiteral("WARNING: System-wide hotkeys are not available: no X11 connection (platform \"%1\")")
                   .arg(_platformName);
    }
}

void NullHotKeyBackend::release(const HotKey &) {}
