#include "app/models/self_updater.h"

SelfUpdater &SelfUpdater::instance()
{
    // Created on first use and never freed, like every process-wide service.
    // Linux has no installation step.
    static SelfUpdater *const launcher = new SelfUpdater();
    return *launcher;
}
