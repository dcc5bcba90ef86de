#pragma once

#include "host/platform/hotkey_service.h"

#include <QHash>
#include <QObject>

#include <memory>

// The program's hotkey service. "system" records go to the platform's
// backend (made on the first such record, so the application object exists
// by then); "inapp" records are matched by an application event filter:
// they fire on a key press that reaches a normal top-level window of the
// program (not a dialog) while exactly the record's modifier keys are held.
class PlatformHotKeyService final : public QObject, public HotKeyService
{
    Q_OBJECT

public:
    // With no backend given, the platform's own is made when first needed.
    explicit PlatformHotKeyService(std::unique_ptr<SystemHotKeyBackend> backend = nullptr);
    ~PlatformHotKeyService() override;

    QCoro::Task<> registerHotKey(HotKey hotKey, Handler onKeyDown) override;
    QCoro::Task<> unregisterHotKey(HotKey hotKey) override;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    struct Registration
    {
        HotKey hotKey;
        Handler onKeyDown;
    };

    void _add(const HotKey &hotKey, Handler onKeyDown);
    void _remove(const QString &identifier);
    void _fire(const QString &identifier);
    void _updateFilter();

    std::unique_ptr<SystemHotKeyBackend> _backend;
    QHash<QString, Registration> _registrations;
    bool _filterInstalled = false;
};
