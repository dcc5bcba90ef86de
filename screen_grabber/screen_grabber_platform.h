#pragma once

#include "host/channels/standard_codec.h"
#include "host/platform/facility.h"

#include <QCoro/QCoroTask>

#include <memory>
#include <utility>

// The screen-capture service as the program sees it. One process-wide
// instance, created on first use (a MethodChannelScreenGrabber) and
// replaceable, for example by tests.
class ScreenGrabberPlatform
{
public:
    virtual ~ScreenGrabberPlatform() = default;

    static constexpr const char *facilityName = "screen-capture service";
    static ScreenGrabberPlatform &instance() { return Facility<ScreenGrabberPlatform>::get(); }
    static void setInstance(std::shared_ptr<ScreenGrabberPlatform> platform)
    {
        Facility<ScreenGrabberPlatform>::set(std::move(platform));
    }
    // What the facility makes on first use: a MethodChannelScreenGrabber.
    static std::shared_ptr<ScreenGrabberPlatform> makeDefault();

    // Captures the screen now; completes with the native side's reply
    // value (a map, or null when nothing was captured).
    virtual QCoro::Task<codec::Value> grabScreen() = 0;
};
