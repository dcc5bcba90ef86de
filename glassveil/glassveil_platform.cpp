#include "glassveil/glassveil_platform.h"

#include "glassveil/method_channel_glassveil.h"

std::shared_ptr<GlassveilPlatform> GlassveilPlatform::makeDefault()
{
    return std::make_shared<MethodChannelGlassveil>();
}
