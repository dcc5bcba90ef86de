#pragma once

#include "host/platform/facility.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <Qt>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

// Where a hotkey fires: System registers the combination with the operating
// system, so it fires whichever application has the focus; InApp fires only
// while the program's window has the keyboard focus and exactly the
// record's modifier keys are held.
enum class HotKeyScope { System, InApp };

// A hotkey record: a key, the modifier keys held with it, a scope and an
// identifier (a new random version-4 UUID, made with the record) by which
// the service tells registrations apart.
struct HotKey
{
    Qt::Key key = Qt::Key_unknown;
    Qt::KeyboardModifiers modifiers;
    HotKeyScope scope = HotKeyScope::System;
    QString identifier;

    // Makes a record with a new identifier.
    static HotKey make(Qt::Key key, Qt::KeyboardModifiers modifiers, HotKeyScope scope);

    // The combination as users read it: "Ctrl+Space", "Ctrl+Shift+F1".
    QString displayText() const;
};

// A combination the platform would not register, with the reason
// ("taken by another program", ...).
class HotKeyUnavailableError : public std::runtime_error
{
public:
    HotKeyUnavailableError(const HotKey &hotKey, const QString &reason);
    const QString &reason() const { return _reason; }
    const QString &combination() const { return _combination; }

private:
    QString _combination;
    QString _reason;
};

// The global-hotkey service. Handlers run on the UI thread on key-down.
class HotKeyService
{
public:
    static constexpr const char *facilityName = "global-hotkey service";
    static HotKeyService &instance() { return Facility<HotKeyService>::get(); }

    using Handler = std::function<void(const HotKey &)>;

    virtual ~HotKeyService() = default;

    // Registers the record. A combination that cannot be registered logs
    // "WARNING: Hotkey <combination> is not available: <reason>" and throws
    // HotKeyUnavailableError; it is never silently ignored.
    virtual QCoro::Task<> registerHotKey(HotKey hotKey, Handler onKeyDown) = 0;
    // Unregistering a record that is not registered does nothing.
    virtual QCoro::Task<> unregisterHotKey(HotKey hotKey) = 0;
};

// How one platform registers combinations system-wide. The hotkey service
// keeps the records and handlers; a backend only grabs and releases
// combinations and calls back on key-down.
class SystemHotKeyBackend
{
public:
    virtual ~SystemHotKeyBackend() = default;

    // Grabs the record's combination; onKeyDown runs on the UI thread once
    // per key press (never again while the key is held). Throws
    // HotKeyUnavailableError when the platform refuses the combination.
    virtual void grab(const HotKey &hotKey, std::function<void()> onKeyDown) = 0;
    // Releases the record's grab; a record not grabbed is ignored.
    virtual void release(const HotKey &hotKey) = 0;
};

// The backend for the platform the program runs on (X11 or Windows), or
// one that registers nothing when there is no system-wide keyboard (Qt's
// offscreen platform, Wayland without X). Needs the QGuiApplication.
std::unique_ptr<SystemHotKeyBackend> makeSystemHotKeyBackend();
