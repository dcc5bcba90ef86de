#include "host/platform/browser_launcher.h"

#include <QDesktopServices>

bool SystemBrowserLauncher::openUrl(const QUrl &url)
{
    return QDesktopServices::openUrl(url);
}
