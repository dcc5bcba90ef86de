#include "host/platform/platform_hotkey_service.h"

#include "host/platform/platform_log.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

#include <exception>

PlatformHotKeyService::PlatformHotKeyService(std::unique_ptr<SystemHotKeyBackend> backend)
    : _backend(std::move(backend))
{
}

PlatformHotKeyService::~PlatformHotKeyService()
{
    if (_filterInstalled && QCoreApplication::instance()) {
        QCoreApplication::instance()->removeEventFilter(this);
    }
}

QCoro::Task<> PlatformHotKeyService::registerHotKey(HotKey hotKey, Handler onKeyDown)
{
    _add(hotKey, std::move(onKeyDown));
    co_return;
}

QCoro::Task<> PlatformHotKeyService::unregisterHotKey(HotKey hotKey)
{
    _remove(hotKey.identifier);
    co_return;
}

void PlatformHotKeyService::_add(const HotKey &hotKey, Handler onKeyDown)
{
    // Registering an identifier again replaces its combination and handler.
    _remove(hotKey.identifier);
    if (hotKey.scope == HotKeyScope::System) {
        if (!_backend) {
            _backend = makeSystemHotKeyBackend();
        }
        try {
            const QString identifier = hotKey.identifier;
            _backend->grab(hotKey, [this, identifier] { _fire(identifier); });
        } catch (const HotKeyUnavailableError &error) {
            qCWarning(platformLog).noquote() << QStringLiteral("WARNING: ") + QString::fromStdString(error.what());
            throw;
        }
    }
    _registrations.insert(hotKey.identifier, Registration{hotKey, std::move(onKeyDown)});
    _updateFilter();
}

void PlatformHotKeyService::_remove(const QString &identifier)
{
    const auto found = _registrations.constFind(identifier);
    if (found == _registrations.cend()) {
        return;
    }
    const HotKey hotKey = found->hotKey;
    _registrations.erase(found);
    if (hotKey.scope == HotKeyScope::System && _backend) {
        _backend->release(hotKey);
    }
    _updateFilter();
}

void PlatformHotKeyService::_fire(const QString &identifier)
{
    const auto found = _registrations.constFind(identifier);
    if (found == _registrations.cend() || !found->onKeyDown) {
        return;
    }
    // A copy: the handler may unregister its own record.
    const Registration registration = *found;
    try {
        registration.onKeyDown(registration.hotKey);
    } catch (const std::exception &error) {
        qCCritical(platformLog).noquote() << QStringLiteral("ERROR: the handler of hotkey %1 failed: %2")
                                                 .arg(registration.hotKey.displayText(), QString::fromUtf8(error.what()));
    } catch (...) {
        qCCritical(platformLog).noquote()
            << QStringLiteral("ERROR: the handler of hotkey %1 failed").arg(registration.hotKey.displayText());
    }
}

void PlatformHotKeyService::_updateFilter()
{
    bool wanted = false;
    for (const Registration &registration : std::as_const(_registrations)) {
        if (registration.hotKey.scope == HotKeyScope::InApp) {
            wanted = true;
            break;
        }
    }
    QCoreApplication *application = QCoreApplication::instance();
    if (wanted == _filterInstalled || !application) {
        return;
    }
    if (wanted) {
        application->installEventFilter(this);
    } else {
        application->removeEventFilter(this);
    }
    _filterInstalled = wanted;
}

bool PlatformHotKeyService::eventFilter(QObject *watched, QEvent *event)
{
    // A key press reaches the focused top-level QWindow first and is then
    // passed on to widgets; looking at the window only sees each press once.
    if (event->type() != QEvent::KeyPress || !watched->isWindowType()) {
        return false;
    }
    auto *window = static_cast<QWindow *>(watched);
    if (window != QGuiApplication::focusWindow() || window->type() != Qt::Window) {
        return false;
    }
    auto *keyEvent = static_cast<QKeyEvent *>(event);
    if (keyEvent->isAutoRepeat()) {
        return false;
    }
    const Qt::KeyboardModifiers held = keyEvent->modifiers() & ~Qt::KeypadModifier;
    QStringList matching;
    for (const Registration &registration : std::as_const(_registrations)) {
        const HotKey &hotKey = registration.hotKey;
        if (hotKey.scope == HotKeyScope::InApp && hotKey.key == keyEvent->key() && hotKey.modifiers == held) {
            matching << hotKey.identifier;
        }
    }
    for (const QString &identifier : std::as_const(matching)) {
        _fire(identifier);
    }
    return false;
}
