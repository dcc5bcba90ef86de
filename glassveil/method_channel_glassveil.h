#pragma once

#include "glassveil/glassveil_platform.h"
#include "host/channels/method_channel.h"

class Messenger;

// The capture-exclusion service over the "glassveil" method channel, served
// by the native plug-in glassveil_plugin.
class MethodChannelGlassveil : public GlassveilPlatform
{
public:
    // A null messenger means the process's messenger.
    explicit MethodChannelGlassveil(Messenger *messenger = nullptr);

    const MethodChannel &channel() const { return _channel; }

    // Sends "blockScreenshots" with null arguments and discards the reply
    // value. Fails when the plug-in is missing, answers an error or does not
    // implement the method.
    QCoro::Task<> block() override;
    // Sends "getDisplayAffinity" with null arguments; the reply is the
    // affinity as an integer. Fails when the plug-in answers null (the
    // system does not report it), an error, does not implement the method
    // or answers anything but an integer.
    QCoro::Task<qint64> displayAffinity() override;

private:
    MethodChannel _channel;
};
