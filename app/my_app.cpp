#include "app/my_app.h"

#include "app/main_page.h"
#include "app/models/api_service.h"
#include "host/platform/hotkey_service.h"
#include "host/platform/window_manager.h"
#include "host/platform/window_operations.h"
#include "utils/app_navigator.h"

#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QVBoxLayout>

#include <type_traits>

namespace {

// The window operations of the program's window. Once WindowManager
// implements WindowOperations itself, it is handed out directly; until
// then this bridge forwards what it offers (frameless, shadow, click-through
// and always-on-top are not available before that). The bridge is a
// template so that it is only compiled while it is needed.
// TODO(window modes): drop the bridge once WindowManager implements it.
template<class Manager>
class WindowManagerBridge final : public WindowOperations
{
public:
    explicit WindowManagerBridge(Manager &manager) : _manager(manager) {}

    QCoro::Task<> setAsFrameless() override { co_return; }
    QCoro::Task<> setTitleBarStyle(TitleBarStyle style, bool windowButtonVisible) override
    {
        _manager.setTitleBarStyle(style == TitleBarStyle::Hidden ? Manager::TitleBarStyle::Hidden
                                                                 : Manager::TitleBarStyle::Normal,
                                  windowButtonVisible);
        co_return;
    }
    QCoro::Task<> setHasShadow(bool) override { co_return; }
    QCoro::Task<> setBackgroundColor(QColor color) override
    {
        _manager.setBackgroundColor(color);
        co_return;
    }
    QCoro::Task<> setIgnoreMouseEvents(bool, bool) override { co_return; }
    QCoro::Task<> setAlwaysOnTop(bool) override { co_return; }
    QCoro::Task<> maximize() override
    {
        _manager.maximize();
        co_return;
    }
    QCoro::Task<> unmaximize() override
    {
        _manager.unmaximize();
        co_return;
    }
    QCoro::Task<> show() override
    {
        _manager.show();
        co_return;
    }
    QCoro::Task<> focus() override
    {
        _manager.focus();
        co_return;
    }

private:
    Manager &_manager;
};

template<class Manager>
WindowOperations &windowOperationsOf(Manager &manager)
{
    if constexpr (std::is_base_of_v<WindowOperations, Manager>) {
        return manager;
    } else {
        static WindowManagerBridge<Manager> bridge(manager);
        return bridge;
    }
}

WindowOperations &windowOperations()
{
    return windowOperationsOf(windowManager);
}

// TODO(hotkeys): the platform's hotkey service is registered at start-up;
// until it is, no hotkey is registered.
class NoHotkeys final : public HotkeyService
{
public:
    QCoro::Task<> registerHotKey(HotKey, Handler) override { co_return; }
    QCoro::Task<> unregisterHotKey(HotKey) override { co_return; }
};

HotkeyService &hotkeyService()
{
    if (Facility<HotkeyService>::isRegistered()) {
        return HotkeyService::instance();
    }
    static NoHotkeys none;
    return none;
}

} // namespace

AppShell::AppShell(QWidget *home, QWidget *parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("appShell"));
    setWindowTitle(QString::fromUtf8(MyApp::title));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(home);
    _applyTheme();
    QCoreApplication::instance()->installEventFilter(this);
}

void AppShell::_applyTheme()
{
    // Setting the shell's own palette sends the shell a PaletteChange, not
    // the application an ApplicationPaletteChange, so this cannot call
    // itself again.
    _brightness = systemBrightness();
    setPalette(paletteFromSeed(mainSeedColor, _brightness));
}

bool AppShell::eventFilter(QObject *watched, QEvent *event)
{
    // Follow the operating system when it switches between light and dark.
    // The toolkit tells only the application object that its palette
    // changed; a widget with a palette of its own, as the shell has, hears
    // nothing of it.
    if (watched == QCoreApplication::instance() && event->type() == QEvent::ApplicationPaletteChange) {
        _applyTheme();
    }
    return QWidget::eventFilter(watched, event);
}

AppShell *MyApp::build(AppSettings &settings, ChatHistory &history)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    WindowOperations &window = windowOperations();
    apiService.useWindow(&window);
    auto *page = new MainPage(window, hotkeyService(), settings, history, mainSeedColor);
    auto *shell = new AppShell(page);
    AppNavigator::navigatorKey().attach(shell);
    return shell;
}
