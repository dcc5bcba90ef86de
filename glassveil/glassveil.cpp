#include "glassveil/glassveil.h"

#include "glassveil/glassveil_platform.h"

QCoro::Task<> Glassveil::block()
{
    // Held across the wait, so replacing the instance meanwhile is safe.
    const std::shared_ptr<GlassveilPlatform> platform = Facility<GlassveilPlatform>::shared();
    co_await platform->block();
}

QCoro::Task<qint64> Glassveil::displayAffinity()
{
    const std::shared_ptr<GlassveilPlatform> platform = Facility<GlassveilPlatform>::shared();
    QCoro::Task<qint64> reading = platform->displayAffinity();
    co_return co_await std::move(reading);
}
