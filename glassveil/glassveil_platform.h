#pragma once

#include "host/platform/facility.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

// The capture-exclusion service as the program sees it. One process-wide
// instance, created on first use (a MethodChannelGlassveil) and replaceable,
// for example by tests.
class GlassveilPlatform
{
public:
    virtual ~GlassveilPlatform() = default;

    static constexpr const char *facilityName = "capture-exclusion service";
    static GlassveilPlatform &instance() { return Facility<GlassveilPlatform>::get(); }
    static void setInstance(std::shared_ptr<GlassveilPlatform> platform)
    {
        Facility<GlassveilPlatform>::set(std::move(platform));
    }
    // What the facility makes on first use: a MethodChannelGlassveil.
    static std::shared_ptr<GlassveilPlatform> makeDefault();

    // Excludes the program's active window from screen captures.
    virtual QCoro::Task<> block() = 0;
    // The display affinity of the program's active window as the system
    // reports it: non-zero while it is excluded from captures. Fails when
    // it cannot be read.
    virtual QCoro::Task<qint64> displayAffinity() = 0;
};
