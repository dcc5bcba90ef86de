#include "app/models/self_updater.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTimer>

SelfUpdater &SelfUpdater::instance()
{
    // Created on first use and never freed, like every process-wide service.
    // The installer runs on its own; the program ends once the event that
    // asked for the installation has been handled, so the controller's
    // last line is in the log.
    static SelfUpdater *const launcher = new InstallingSelfUpdater(
        [](const QString &program, const QStringList &arguments) { return QProcess::startDetached(program, arguments); },
        [] { QTimer::singleShot(0, QCoreApplication::instance(), [] { QCoreApplication::exit(0); }); });
    return *launcher;
}
