#include "glassveil/method_channel_glassveil.h"

MethodChannelGlassveil::MethodChannelGlassveil(Messenger *messenger) : _channel("glassveil", messenger) {}

QCoro::Task<> MethodChannelGlassveil::block()
{
    co_await _channel.invokeMethod("blockScreenshots", codec::Value());
}
