#pragma once

#include <QCoro/QCoroTask>

#include <memory>

// The capture-exclusion service as the program sees it. One process-wide
// instance, created on first use (a MethodChannelGlassveil) and replaceable,
// for example by tests.
class GlassveilPlatform
{
public:
    virtual ~GlassveilPlatform() = default;

    static GlassveilPlatform &instance();
    // The current instance, kept alive for as long as the caller holds it.
    static std::shared_ptr<GlassveilPlatform> sharedInstance();
    static void setInstance(std::shared_ptr<GlassveilPlatform> platform);

    // Excludes the program's active window from screen captures.
    virtual QCoro::Task<> block() = 0;
};
