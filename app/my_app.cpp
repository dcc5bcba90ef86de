#include "app/my_app.h"

#include "app/main_page.h"
#include "app/models/api_service.h"
#include "app/models/conversation_flow.h"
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
    WindowOperations &window = windowManager;
    apiService.useWindow(&window);
    // The flow lives as long as the shell, longer than any chat view: a
    // reply still lands in its conversation after the view has gone.
    auto *flow = new ConversationFlow(history, settings, apiService);
    auto *page = new MainPage(window, windowManager, HotKeyService::instance(), settings, history, apiService, *flow,
                              mainSeedColor);
    auto *shell = new AppShell(page);
    flow->setParent(shell);
    AppNavigator::navigatorKey().attach(shell);
    return shell;
}
