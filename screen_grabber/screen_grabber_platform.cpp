#include "screen_grabber/screen_grabber_platform.h"

#include "screen_grabber/method_channel_screen_grabber.h"

std::shared_ptr<ScreenGrabberPlatform> ScreenGrabberPlatform::makeDefault()
{
    return std::make_shared<MethodChannelScreenGrabber>();
}
