#include "glassveil/method_channel_glassveil.h"

#include <stdexcept>

MethodChannelGlassveil::MethodChannelGlassveil(Messenger *messenger) : _channel("glassveil", messenger) {}

QCoro::Task<> MethodChannelGlassveil::block()
{
    co_await _channel.invokeMethod("blockScreenshots", codec::Value());
}

QCoro::Task<qint64> MethodChannelGlassveil::displayAffinity()
{
    QCoro::Task<codec::Value> asking = _channel.invokeMethod("getDisplayAffinity", codec::Value());
    const codec::Value reply = co_await std::move(asking);
    if (reply.isNull()) {
        // The plug-in's answer when there is no active window or Windows
        // does not say.
        throw std::runtime_error("the system does not report the display affinity");
    }
    if (!reply.isInteger()) {
        throw std::runtime_error(std::string("getDisplayAffinity answered a ") + codec::typeName(reply.type())
                                 + ", not an integer");
    }
    co_return qint64(reply.asInteger());
}
