#include "glassveil/glassveil_platform.h"

#include "glassveil/method_channel_glassveil.h"

#include <stdexcept>

namespace {

std::shared_ptr<GlassveilPlatform> &slot()
{
    static std::shared_ptr<GlassveilPlatform> current;
    return current;
}

} // namespace

GlassveilPlatform &GlassveilPlatform::instance()
{
    return *sharedInstance();
}

std::shared_ptr<GlassveilPlatform> GlassveilPlatform::sharedInstance()
{
    if (!slot()) {
        slot() = std::make_shared<MethodChannelGlassveil>();
    }
    return slot();
}

void GlassveilPlatform::setInstance(std::shared_ptr<GlassveilPlatform> platform)
{
    if (!platform) {
        throw std::invalid_argument("The capture-exclusion platform instance cannot be null");
    }
    slot() = std::move(platform);
}
