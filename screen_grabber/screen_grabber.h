#pragma once

#include "screen_grabber/grabbed_png.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>

// A reply value of the wrong shape: not a map, a missing key, or a value
// of another type.
class ReplyTypeError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What the overlay holds to capture the screen.
class ScreenGrabber
{
public:
    // Captures the screen through the current ScreenGrabberPlatform.
    // Completes with none when nothing was captured (a null reply or empty
    // "pngBytes"); fails with ReplyTypeError on a malformed reply and with
    // the channel's error when the call fails. Catches and logs nothing.
    QCoro::Task<std::optional<GrabbedPng>> grabScreen();
};
