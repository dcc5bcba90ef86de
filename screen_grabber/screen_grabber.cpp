#include "screen_grabber/screen_grabber.h"

#include "screen_grabber/screen_grabber_platform.h"

#include <string>

namespace {

const codec::Value &requireKey(const codec::Value &reply, const char *key, const char *expected)
{
    const codec::Value *value = reply.find(key);
    if (!value) {
        throw ReplyTypeError(std::string("Reply of grabScreen has no \"") + key + "\"; expected " + expected);
    }
    return *value;
}

std::int64_t requireInteger(const codec::Value &reply, const char *key)
{
    const codec::Value &value = requireKey(reply, key, "an integer");
    if (!value.isInteger()) {
        throw ReplyTypeError(std::string("Reply of grabScreen has \"") + key + "\" of type " +
                             codec::typeName(value.type()) + "; expected an integer");
    }
    return value.asInteger();
}

} // namespace

QCoro::Task<std::optional<GrabbedPng>> ScreenGrabber::grabScreen()
{
    const std::shared_ptr<ScreenGrabberPlatform> platform = Facility<ScreenGrabberPlatform>::shared();
    const codec::Value reply = co_await platform->grabScreen();
    if (reply.isNull()) {
        co_return std::nullopt;
    }
    if (reply.type() != codec::Type::Map) {
        throw ReplyTypeError(std::string("Reply of grabScreen is of type ") + codec::typeName(reply.type()) +
                             "; expected a map or null");
    }
    // Read and checked in this order, before anything else.
    const std::int64_t width = requireInteger(reply, "width");
    const std::int64_t height = requireInteger(reply, "height");
    const codec::Value &png = requireKey(reply, "pngBytes", "bytes");
    if (png.type() != codec::Type::Bytes) {
        throw ReplyTypeError(std::string("Reply of grabScreen has \"pngBytes\" of type ") +
                             codec::typeName(png.type()) + "; expected bytes");
    }
    const codec::Bytes &bytes = png.asBytes();
    if (bytes.empty()) {
        co_return std::nullopt;
    }
    GrabbedPng grabbed;
    grabbed.width = width;
    grabbed.height = height;
    grabbed.pngBytes = QByteArray(reinterpret_cast<const char *>(bytes.data()), static_cast<qsizetype>(bytes.size()));
    co_return grabbed;
}
