#include "glassveil/glassveil.h"

#include "glassveil/glassveil_platform.h"

QCoro::Task<> Glassveil::block()
{
    // Held across the wait, so replacing the instance meanwhile is safe.
    const std::shared_ptr<GlassveilPlatform> platform = Facility<GlassveilPlatform>::shared();
    co_await platform->block();
}
