#pragma once

#include "host/platform/hotkey_service.h"

#include <QList>
#include <QStringList>

// A hotkey service that keeps the registrations in memory and writes down
// every call; press() runs the key-down handler of a registered record the
// way the platform would. A combination listed in taken is refused as one
// another program holds.
class RecordingHotKeyService final : public HotKeyService
{
public:
    struct Registration
    {
        HotKey hotKey;
        Handler onKeyDown;
    };

    QStringList calls;
    QList<Registration> registered;
    QStringList taken;

    QCoro::Task<> registerHotKey(HotKey hotKey, Handler onKeyDown) override
    {
        calls.append(QStringLiteral("register ") + _describe(hotKey));
        if (taken.contains(hotKey.displayText())) {
            throw HotKeyUnavailableError(hotKey, QStringLiteral("taken by another program"));
        }
        registered.append({hotKey, std::move(onKeyDown)});
        co_return;
    }

    QCoro::Task<> unregisterHotKey(HotKey hotKey) override
    {
        calls.append(QStringLiteral("unregister ") + _describe(hotKey));
        for (qsizetype i = 0; i < registered.size(); ++i) {
            if (registered[i].hotKey.identifier == hotKey.identifier) {
                registered.removeAt(i);
                break;
            }
        }
        co_return;
    }

    // Runs the handler of the registered combination; false when none is.
    bool press(Qt::Key key, Qt::KeyboardModifiers modifiers)
    {
        for (const Registration &registration : registered) {
            if (registration.hotKey.key == key && registration.hotKey.modifiers == modifiers) {
                const Registration copy = registration;
                copy.onKeyDown(copy.hotKey);
                return true;
            }
        }
        return false;
    }

private:
    static QString _describe(const HotKey &hotKey)
    {
        return hotKey.displayText() +
            (hotKey.scope == HotKeyScope::System ? QStringLiteral(" system") : QStringLiteral(" inapp"));
    }
};
