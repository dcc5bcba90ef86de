#include "screen_grabber/screen_grabber_platform.h"

#include "host/channels/replaceable_instance.h"
#include "screen_grabber/method_channel_screen_grabber.h"

namespace {

using Instance = ReplaceableInstance<ScreenGrabberPlatform, MethodChannelScreenGrabber>;

} // namespace

ScreenGrabberPlatform &ScreenGrabberPlatform::instance()
{
    return *Instance::shared();
}

std::shared_ptr<ScreenGrabberPlatform> ScreenGrabberPlatform::sharedInstance()
{
    return Instance::shared();
}

void ScreenGrabberPlatform::setInstance(std::shared_ptr<ScreenGrabberPlatform> platform)
{
    Instance::replace(std::move(platform), "screen-capture");
}
