#include "host/platform/window_activation.h"

#include <QGuiApplication>
#include <QtGui/private/qguiapplication_p.h>

QString allowWindowToComeToFront()
{
    using QNativeInterface::Private::QWindowsApplication;
    auto *application = qobject_cast<QGuiApplication *>(QCoreApplication::instance());
    auto *windows = application ? application->nativeInterface<QWindowsApplication>() : nullptr;
    if (!windows) {
        return QStringLiteral("not set (no Windows platform integration)");
    }
    // With this the toolkit's activation attaches to the input of the
    // window in the foreground for a moment, which Windows accepts from a
    // process the user has just handed control back to; by default it would
    // only flash the task-bar button.
    windows->setWindowActivationBehavior(QWindowsApplication::AlwaysActivateWindow);
    return windows->windowActivationBehavior() == QWindowsApplication::AlwaysActivateWindow
        ? QStringLiteral("always brought to the front when the program activates it")
        : QStringLiteral("not set (the platform kept its default)");
}
