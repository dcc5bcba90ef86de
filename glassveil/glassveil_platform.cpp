#include "glassveil/glassveil_platform.h"

#include "glassveil/method_channel_glassveil.h"
#include "host/channels/replaceable_instance.h"

namespace {

using Instance = ReplaceableInstance<GlassveilPlatform, MethodChannelGlassveil>;

} // namespace

GlassveilPlatform &GlassveilPlatform::instance()
{
    return *Instance::shared();
}

std::shared_ptr<GlassveilPlatform> GlassveilPlatform::sharedInstance()
{
    return Instance::shared();
}

void GlassveilPlatform::setInstance(std::shared_ptr<GlassveilPlatform> platform)
{
    Instance::replace(std::move(platform), "capture-exclusion");
}
