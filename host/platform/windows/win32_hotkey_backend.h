#pragma once

#include "host/platform/hotkey_service.h"
#include "host/platform/windows/win32_hotkey_registry.h"

#include <QAbstractNativeEventFilter>

// System-wide hotkeys on Windows: the combinations are registered with
// RegisterHotKey (MOD_NOREPEAT, so a held key fires once) and the WM_HOTKEY
// messages of the UI thread reach the registry through Qt's native event
// filter.
class Win32HotKeyBackend final : public SystemHotKeyBackend, public QAbstractNativeEventFilter
{
public:
    Win32HotKeyBackend();
    ~Win32HotKeyBackend() override;

    void grab(const HotKey &hotKey, std::function<void()> onKeyDown) override;
    void release(const HotKey &hotKey) override;

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result) override;

private:
    Win32HotKeyRegistry _registry;
};
