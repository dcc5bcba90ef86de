#pragma once

#include "host/channels/method_channel.h"
#include "screen_grabber/screen_grabber_platform.h"

class Messenger;

// The screen-capture service over the "screen_grabber" method channel.
class MethodChannelScreenGrabber : public ScreenGrabberPlatform
{
public:
    // A null messenger means the process's messenger.
    explicit MethodChannelScreenGrabber(Messenger *messenger = nullptr);

    const MethodChannel &channel() const { return _channel; }

    // Invokes "grabScreen" with null arguments. Fails with the channel's
    // error, or when no handler is installed.
    QCoro::Task<codec::Value> grabScreen() override;

private:
    MethodChannel _channel;
};
