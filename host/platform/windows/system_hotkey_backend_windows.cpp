#include "host/platform/hotkey_service.h"
#include "host/platform/windows/win32_hotkey_backend.h"

std::unique_ptr<SystemHotKeyBackend> makeSystemHotKeyBackend()
{
    return std::make_unique<Win32HotKeyBackend>();
}
