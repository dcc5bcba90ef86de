#include "app/startup.h"

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/environment.h"
#include "app/my_app.h"
#include "host/channels/native_host.h"
#include "host/platform/display_service.h"
#include "host/platform/first_frame_watcher.h"
#include "host/platform/process_exit.h"
#include "host/platform/standard_folders.h"
#include "host/platform/window_activation.h"
#include "host/platform/startup_arguments.h"
#include "host/platform/window_manager.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/exception_text.h"

#include <QApplication>
#include <QDir>
#include <QIcon>

#include <cstdio>
#include <exception>

namespace {

const QSize startSize(800, 600);
const QSize minimumWindowSize(600, 500);

// Shapes the hidden window, then shows and focuses it. Runs alongside the
// first build of the application root.
QCoro::Task<> prepareAndShowWindow()
{
    WindowManager &wm = windowManager;
    co_await wm.waitUntilReadyToShow();
    co_await wm.setTitleBarStyle(WindowManager::TitleBarStyle::Normal, false);
    if (wm.isFullScreen()) {
        wm.setFullScreen(false);
    }
    if (wm.isMaximized()) {
        co_await wm.unmaximize();
    }
    if (wm.isMinimized()) {
        wm.restore();
    }
    wm.setSize(startSize);
    wm.center();
    wm.setMinimumSize(minimumWindowSize);
    co_await wm.setBackgroundColor(Qt::transparent);
    wm.setTitle(QString::fromUtf8(MyApp::title));

    co_await wm.show();
    co_await wm.focus();
}

// Resolves once the main window has shown its first frame.
QCoro::Task<> firstFrameOfWindow()
{
    FirstFrameWatcher *frame = windowManager.firstFrame();
    if (frame && !frame->hasShown()) {
        co_await SignalOrDestroyed(frame, &FirstFrameWatcher::shown);
    }
}

// Reports a failure that ended the start-up and ends the process: the
// start-up may have failed before the event loop runs, where asking the
// loop to quit would do nothing.
[[noreturn]] void endStartup(std::exception_ptr failure)
{
    const QString text = exceptionText(failure);
    std::fprintf(stderr, "Unhandled error during start-up: %s\n", qUtf8Printable(text));
    std::fflush(stderr);
    alog.e(QStringLiteral("ERROR: start-up failed: ") + text);
    exitProcess(1);
}

} // namespace

QCoro::Task<> runMain(QStringList args)
{
    co_await alog.ensureInitialized();

    alog.i(QStringLiteral("main() has %1 args").arg(args.size()));
    for (const QString &arg : args) {
        alog.i(QStringLiteral("  ") + arg);
    }

    const StandardFolders &folders = StandardFolders::instance();
    alog.i(QStringLiteral("temp dir = ") + folders.temporary());
    alog.i(QStringLiteral("app docs dir = ") + folders.documents());
    alog.i(QStringLiteral("app support dir = ") + folders.applicationSupport());

    co_await windowManager.ensureInitialized();
    if (const QString activation = allowWindowToComeToFront(); !activation.isEmpty()) {
        alog.i(QStringLiteral("Window activation: ") + activation);
    }
    co_await environment.ensureInitialized();
    co_await appSettings.ensureInitialized();
    // The key store is first asked for the tokens after the first frame:
    // its session costs the window several milliseconds, and nothing on
    // the first screen needs the tokens.
    apiService.setTokenLoadGate(firstFrameOfWindow);
    co_await apiService.ensureInitialized();
    co_await chatHistory.ensureInitialized();

    const DisplayService &displays = DisplayService::instance();
    alog.i(QStringLiteral("primaryDisplay = ") + displays.primaryDisplay().description());
    alog.i(QStringLiteral("displayList:"));
    for (const DisplayInfo &display : displays.displays()) {
        alog.i(QStringLiteral("  ") + display.description());
    }

    launchDetached(prepareAndShowWindow(), QStringLiteral("preparing the window"));

    windowManager.setContent(MyApp::build(appSettings, chatHistory));
}

QCoro::Task<> startApplication(QStringList args)
{
    try {
        co_await runMain(std::move(args));
    } catch (...) {
        endStartup(std::current_exception());
    }
}

int runProgram(int argc, char **argv, void (*registerFacilities)())
{
    recordRawCommandLine(argc, argv);
    QApplication app(argc, argv);
    // Icons come from the program's resources and Qt's own, as on Windows,
    // never from a Linux desktop's icon themes: the program names no theme
    // icon, and looking the style's clear-button icon up in the themes
    // (hicolor alone has hundreds of folders) held the first frame back by
    // several milliseconds, for an icon the style draws itself without one.
    QIcon::setThemeSearchPaths({QStringLiteral(":/icons")});
    QApplication::setOrganizationName(QStringLiteral("Varnu"));
    QApplication::setApplicationName(QStringLiteral("varnu"));
    // A window goes away when it closes, but the program ends only by an
    // explicit quit request or when its main window closes.
    QApplication::setQuitOnLastWindowClosed(true);

    try {
        // The toolkit's host side: the messenger, the native channel
        // handlers and the plug-ins, before anything of the program runs.
        startNativeHost();
        registerFacilities();
    } catch (...) {
        endStartup(std::current_exception());
    }
    startApplication(QCoreApplication::arguments().mid(1));
    return QApplication::exec();
}
