#include "app/startup.h"
#include "host/platform/display_service.h"
#include "host/channels/native_host.h"
#include "host/platform/platform_registration.h"
#include "host/platform/startup_arguments.h"

#include <QApplication>

int main(int argc, char **argv)
{
    recordRawCommandLine(argc, argv);
    QApplication app(argc, argv);
    QApplication::setOrganizationName(QStringLiteral("Varnu"));
    QApplication::setApplicationName(QStringLiteral("varnu"));
    // A window goes away when it closes, but the program ends only by an
    // explicit quit request or when its main window closes.
    QApplication::setQuitOnLastWindowClosed(true);

    // The toolkit's host side: the messenger, the native channel handlers
    // and the plug-ins, before anything of the program runs.
    startNativeHost();
    registerPlatformFacilities();
    Facility<DisplayService>::set(std::make_unique<ScreenDisplayService>());

    startApplication(QCoreApplication::arguments().mid(1));
    return QApplication::exec();
}
