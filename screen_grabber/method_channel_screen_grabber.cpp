#include "screen_grabber/method_channel_screen_grabber.h"

MethodChannelScreenGrabber::MethodChannelScreenGrabber(Messenger *messenger) : _channel("screen_grabber", messenger)
{
}

QCoro::Task<codec::Value> MethodChannelScreenGrabber::grabScreen()
{
    co_return co_await _channel.invokeMethod("grabScreen", codec::Value());
}
