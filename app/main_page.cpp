#include "app/main_page.h"

#include "app/components/chat_window.h"
#include "app/components/overlay.h"
#include "app/components/overlay_rules.h"
#include "app/components/settings_dialog.h"
#include "app/models/api_service.h"
#include "host/platform/first_frame_watcher.h"
#include "host/platform/window_events.h"
#include "host/platform/window_operations.h"
#include "utils/app_logger.h"
#include "utils/async.h"

#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QCoreApplication>
#include <QKeyEvent>
#include <QScopeGuard>
#include <QTimer>
#include <QVBoxLayout>

#include <chrono>
#include <exception>
#include <functional>

namespace {

// Registers a hotkey. A combination the platform refuses has been reported
// by the service already; its line for the overlay's hint comes back
// ("Ctrl+Esc is taken by another program"), none once it is held.
QCoro::Task<std::optional<QString>> registerHotKey(HotKeyService &hotkeys, HotKey hotKey,
                                                   HotKeyService::Handler handler)
{
    try {
        auto registration = hotkeys.registerHotKey(hotKey, std::move(handler));
        co_await std::move(registration);
    } catch (const HotKeyUnavailableError &error) {
        // Logged by the service as "WARNING: Hotkey ... is not available: ...".
        co_return overlay_rules::unavailableKeyLine(error.combination(), error.reason());
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: registering hotkey %1: %2")
                   .arg(hotKey.displayText(), QString::fromUtf8(error.what())));
        co_return overlay_rules::unavailableKeyLine(hotKey.displayText(), QString());
    }
    co_return std::nullopt;
}

// Whether the control with the keyboard takes the key itself (a search
// field holding text empties itself on Esc). It says so the way Qt asks
// widgets before a shortcut fires: by accepting a ShortcutOverride event.
bool focusTakesKey(int key, Qt::KeyboardModifiers modifiers)
{
    QWidget *focus = QApplication::focusWidget();
    if (!focus) {
        return false;
    }
    QKeyEvent asking(QEvent::ShortcutOverride, key, modifiers);
    asking.ignore();
    QCoreApplication::sendEvent(focus, &asking);
    return asking.isAccepted();
}

} // namespace

const QString MainPage::defaultPrompt = QStringLiteral(
    "You are a trained analyst who studies user behavior on desktop computers. Using the provided screenshot of "
    "the user's current context, determine how you can be most helpful to the user right now. Avoid describing "
    "what you see and instead focus on what you can do to help.");

MainPage::MainPage(WindowOperations &window, WindowEvents &windowEvents, HotKeyService &hotkeys, AppSettings &settings,
                   ChatHistory &history, ApiService &api, ConversationFlow &flow, QColor windowColor, QWidget *parent)
    : QWidget(parent),
      _window(window),
      _windowEvents(windowEvents),
      _hotkeys(hotkeys),
      _settings(settings),
      _history(history),
      _api(api),
      _flow(flow),
      _windowColor(windowColor),
      _exitHotKey(HotKey::make(Qt::Key_Escape, Qt::ControlModifier, HotKeyScope::System)),
      _escapeHotKey(HotKey::make(Qt::Key_Escape, Qt::NoModifier, HotKeyScope::InApp))
{
    setObjectName(QStringLiteral("mainPage"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    _rebuild();

    // 1. The window's focus and blur events.
    connect(&_windowEvents, &WindowEvents::focused, this, &MainPage::onWindowFocus);
    connect(&_windowEvents, &WindowEvents::blurred, this, &MainPage::onWindowBlur);
    // 2. Chat mode with its window settings.
    launchDetached(_setIsOverlay(false), QStringLiteral("_setIsOverlay(false)"));
    // 3. Ctrl+Esc, then Esc.
    launchDetached(_registerExitHotKey(), QStringLiteral("registering Ctrl+Esc"));
    _registerHotKey(_escapeHotKey);
    // 4. The update check, not awaited. Its log lines come now; its request
    // waits for the first frame, which needs nothing of the network.
    _firstFrame = new FirstFrameWatcher(this);
    connect(_firstFrame, &FirstFrameWatcher::shown, this, &MainPage::firstFrameShown);
    QPointer<MainPage> self(this);
    _updater.setFetchGate([self]() -> QCoro::Task<> {
        if (self && !self->_firstFrame->hasShown()) {
            co_await SignalOrDestroyed(self.data(), &MainPage::firstFrameShown);
        }
    });
    launchDetached(_updater.checkForUpdate(), QStringLiteral("checkForUpdate"));
}

MainPage::~MainPage()
{
    launchDetached(_hotkeys.unregisterHotKey(_exitHotKey), QStringLiteral("unregistering Ctrl+Esc"));
    launchDetached(_hotkeys.unregisterHotKey(_escapeHotKey), QStringLiteral("unregistering Esc"));
    disconnect(&_windowEvents, nullptr, this, nullptr);
}

HotKeyService::Handler MainPage::_exitHandler()
{
    QPointer<MainPage> self(this);
    return [self](const HotKey &pressed) {
        if (self) {
            self->_exitOverlayThenApp(pressed);
        }
    };
}

void MainPage::_registerHotKey(const HotKey &hotKey)
{
    // Esc is in-app only: nothing else takes it from the program.
    launchFor(this, registerHotKey(_hotkeys, hotKey, _exitHandler()), QStringLiteral("registering ") + hotKey.displayText(),
              [](std::optional<QString>) {});
}

QCoro::Task<> MainPage::_registerExitHotKey()
{
    if (_exitHotKeyHeld || _exitHotKeyRegistering) {
        co_return;
    }
    _exitHotKeyRegistering = true;
    QPointer<MainPage> self(this);
    auto registering = registerHotKey(_hotkeys, _exitHotKey, _exitHandler());
    std::optional<QString> problem = co_await std::move(registering);
    if (!self) {
        co_return;
    }
    _exitHotKeyRegistering = false;
    _exitHotKeyHeld = !problem;
    _exitHotKeyProblem = std::move(problem);
    if (_isOverlay && _contentIsOverlay) {
        _updateOverlay();
    }
}

ChatWindow *MainPage::chatWindow() const
{
    return _contentIsOverlay ? nullptr : qobject_cast<ChatWindow *>(_content.data());
}

QCoro::Task<> MainPage::_setIsOverlay(bool value)
{
    // The state first: the page shows the new mode while the window is
    // still changing.
    const bool entering = value && !_isOverlay;
    if (entering) {
        _displayState = QStringLiteral("full");
        _blurredInOverlay = false;
    }
    _isOverlay = value;
    _rebuild();
    if (entering && !_exitHotKeyHeld) {
        // Ctrl+Esc was taken when last asked for: another program may have
        // let it go since. The overlay's hint says which holds.
        launchDetached(_registerExitHotKey(), QStringLiteral("registering Ctrl+Esc"));
    }

    // The operations of the target mode, in order. Each is awaited as a
    // named task before the next one starts.
    using Operation = std::function<QCoro::Task<>()>;
    WindowOperations &window = _window;
    QList<Operation> operations;
    if (value) {
        operations = {
            [&window] { return window.setAsFrameless(); },
            [&window] { return window.setHasShadow(false); },
            [&window] { return window.setBackgroundColor(QColor(0, 0, 0, 0)); },
            [&window] { return window.setIgnoreMouseEvents(true, false); },
            [&window] { return window.setAlwaysOnTop(true); },
            [&window] { return window.maximize(); },
        };
    } else {
        QColor opaque = _windowColor;
        opaque.setAlpha(255);
        operations = {
            [&window] { return window.setTitleBarStyle(WindowOperations::TitleBarStyle::Normal, false); },
            [&window] { return window.setHasShadow(true); },
            [&window, opaque] { return window.setBackgroundColor(opaque); },
            [&window] { return window.setIgnoreMouseEvents(false, false); },
            [&window] { return window.setAlwaysOnTop(false); },
            [&window] { return window.unmaximize(); },
        };
    }
    QPointer<MainPage> self(this);
    // While the window is reshaped for the overlay, the focus and blur it
    // reports come from the reshaping (the platform may re-create or
    // re-activate the native window, and report it during the operations
    // or just after them), not from the user: they change nothing.
    if (value) {
        ++_overlayOperationsRunning;
    }
    const auto done = qScopeGuard([self, value] {
        if (self && value) {
            --self->_overlayOperationsRunning;
        }
    });
    for (const Operation &operation : operations) {
        auto step = operation();
        co_await std::move(step);
        if (!self) {
            co_return;
        }
    }
    if (value) {
        // One more turn of the event loop: what the last operation caused
        // is delivered by then.
        co_await QCoro::sleepFor(std::chrono::milliseconds(0));
    }
}

void MainPage::_exitOverlayThenApp(const HotKey &hotKey)
{
    if (!_isOverlay && hotKey.scope == HotKeyScope::InApp && focusTakesKey(hotKey.key, hotKey.modifiers)) {
        return;
    }
    if (_isOverlay) {
        // In this order, none awaited; chat mode turns always-on-top off
        // again as its fifth step.
        launchDetached(_window.setAlwaysOnTop(true), QStringLiteral("setAlwaysOnTop(true)"));
        launchDetached(_window.focus(), QStringLiteral("focus()"));
        launchDetached(_setIsOverlay(false), QStringLiteral("_setIsOverlay(false)"));
        return;
    }
    _quitApplication();
}

void MainPage::onWindowFocus()
{
    alog.d(QStringLiteral("onWindowFocus"));
    // Only a window that lost the focus in overlay mode can be given it
    // back by the user: a focus without a blur before it is the late
    // activation of the click that entered the overlay.
    if (_isOverlay && _overlayOperationsRunning == 0 && _blurredInOverlay) {
        launchDetached(_setIsOverlay(false), QStringLiteral("_setIsOverlay(false)"));
    }
}

void MainPage::onWindowBlur()
{
    if (_isOverlay && isVisible() && _overlayOperationsRunning == 0) {
        _blurredInOverlay = true;
        _displayState = QStringLiteral("none");
        _rebuild();
    }
}

QCoro::Task<> MainPage::_openSettings()
{
    QPointer<MainPage> self(this);
    auto dialog = _runSettingsDialog(_prompt);
    const std::optional<QString> prompt = co_await std::move(dialog);
    if (self && prompt) {
        _prompt = *prompt;
        _rebuild();
    }
}

void MainPage::_quitApplication()
{
    QCoreApplication::quit();
}

QCoro::Task<std::optional<QString>> MainPage::_runSettingsDialog(QString prompt)
{
    ApiService *api = &_api;
    auto dialog = SettingsDialog::ask(this, std::move(prompt), _settings, _api, [api] { return api->startSignIn(); });
    const std::optional<QVariantMap> result = co_await std::move(dialog);
    if (!result) {
        co_return std::nullopt;
    }
    co_return result->value(QStringLiteral("prompt")).toString();
}

void MainPage::_rebuild()
{
    if (_content && _contentIsOverlay == _isOverlay) {
        if (_isOverlay) {
            _updateOverlay();
        }
        return;
    }
    // The mode changed: the old page goes, the new one is built.
    if (_content) {
        _content->hide();
        _content->deleteLater();
    }
    _contentIsOverlay = _isOverlay;
    _content = _isOverlay ? _buildOverlay() : _buildChatWindow();
    layout()->addWidget(_content);
    if (_isOverlay) {
        _updateOverlay();
    }
}

QWidget *MainPage::_buildChatWindow()
{
    QPointer<MainPage> self(this);
    return new ChatWindow(
        _settings, _history, _api, _flow, _updater,
        [self] {
            if (self) {
                launchDetached(self->_setIsOverlay(true), QStringLiteral("_setIsOverlay(true)"));
            }
        },
        [self] {
            if (self) {
                launchDetached(self->_openSettings(), QStringLiteral("_openSettings"));
            }
        },
        this);
}

QWidget *MainPage::_buildOverlay()
{
    return new OverlayView(_settings, _hotkeys, OverlayView::serviceAnalyzeImage(_api), _prompt, _displayState, this);
}

void MainPage::_updateOverlay()
{
    auto *overlay = static_cast<OverlayView *>(_content.data());
    overlay->setExitKeyProblem(_exitHotKeyProblem);
    overlay->setDisplayState(_displayState);
}

