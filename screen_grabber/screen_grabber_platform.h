#pragma once

#include "host/channels/standard_codec.h"

#include <QCoro/QCoroTask>

#include <memory>

// The screen-capture service as the program sees it. One process-wide
// instance, created on first use (a MethodChannelScreenGrabber) and
// replaceable, for example by tests.
class ScreenGrabberPlatform
{
public:
    virtual ~ScreenGrabberPlatform() = default;

    static ScreenGrabberPlatform &instance();
    // The current instance, kept alive for as long as the caller holds it.
    static std::shared_ptr<ScreenGrabberPlatform> sharedInstance();
    static void setInstance(std::shared_ptr<ScreenGrabberPlatform> platform);

    // Captures the screen now; completes with the native side's reply
    // value (a map, or null when nothing was captured).
    virtual QCoro::Task<codec::Value> grabScreen() = 0;
};
