#pragma once

#include "host/platform/hotkey_service.h"

// Used where there is no system-wide keyboard to grab from (Qt's offscreen
// platform, Wayland without X): grabs nothing, so no system-wide hotkey
// ever fires, and says so once in the log as a warning.
class NullHotKeyBackend final : public SystemHotKeyBackend
{
public:
    explicit NullHotKeyBackend(QString platformName);

    void grab(const HotKey &hotKey, std::function<void()> onKeyDown) override;
    void release(const HotKey &hotKey) override;

private:
    QString _platformName;
    bool _warned = false;
};
