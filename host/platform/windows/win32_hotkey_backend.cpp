#include "host/platform/windows/win32_hotkey_backend.h"

#include <QByteArray>
#include <QCoreApplication>

Win32HotKeyBackend::Win32HotKeyBackend()
{
    QCoreApplication::instance()->installNativeEventFilter(this);
}

Win32HotKeyBackend::~Win32HotKeyBackend()
{
    if (QCoreApplication::instance()) {
        QCoreApplication::instance()->removeNativeEventFilter(this);
    }
}

void Win32HotKeyBackend::grab(const HotKey &hotKey, std::function<void()> onKeyDown)
{
    // The key as the keyboard layout has it, as the X11 backend grabs it.
    const auto combination =
        win32_hotkeys::combinationInLayout(unsigned(hotKey.key), unsigned(hotKey.modifiers.toInt()));
    if (!combination) {
        throw HotKeyUnavailableError(hotKey, QStringLiteral("the key is not supported"));
    }
    if (const auto reason = _registry.add(hotKey.identifier.toStdString(), *combination, std::move(onKeyDown))) {
        throw HotKeyUnavailableError(hotKey, QString::fromStdString(*reason));
    }
}

void Win32HotKeyBackend::release(const HotKey &hotKey)
{
    _registry.remove(hotKey.identifier.toStdString());
}

bool Win32HotKeyBackend::nativeEventFilter(const QByteArray &eventType, void *message, qintptr *result)
{
    if (eventType != QByteArrayLiteral("windows_generic_MSG")) {
        return false;
    }
    if (!_registry.dispatch(*static_cast<const MSG *>(message))) {
        return false;
    }
    if (result) {
        *result = 0;
    }
    return true;
}
