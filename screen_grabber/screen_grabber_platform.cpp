#include "screen_grabber/screen_grabber_platform.h"

#include "screen_grabber/method_channel_screen_grabber.h"

#include <stdexcept>

namespace {

std::shared_ptr<ScreenGrabberPlatform> &slot()
{
    static std::shared_ptr<ScreenGrabberPlatform> current;
    return current;
}

} // namespace

ScreenGrabberPlatform &ScreenGrabberPlatform::instance()
{
    return *sharedInstance();
}

std::shared_ptr<ScreenGrabberPlatform> ScreenGrabberPlatform::sharedInstance()
{
    if (!slot()) {
        slot() = std::make_shared<MethodChannelScreenGrabber>();
    }
    return slot();
}

void ScreenGrabberPlatform::setInstance(std::shared_ptr<ScreenGrabberPlatform> platform)
{
    if (!platform) {
        throw std::invalid_argument("The screen-capture platform instance cannot be null");
    }
    slot() = std::move(platform);
}
