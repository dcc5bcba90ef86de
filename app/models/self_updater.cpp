#include "app/models/self_updater.h"

SelfUpdater &SelfUpdater::instance()
{
    // Created on first use and never freed, like every process-wide service.
    static SelfUpdater *const launcher = new SelfUpdater();
    return *launcher;
}

QCoro::Task<> SelfUpdater::installAndRestart(QString path)
{
    Q_UNUSED(path);
    _log.e(QStringLiteral("SelfUpdater:installAndRestart(): No implementation for this platform."));
    co_return;
}
