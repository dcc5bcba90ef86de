#pragma once

#include "host/channels/standard_codec.h"

class Messenger;

// The native side of the "screen_grabber" channel. "grabScreen" captures
// the screen that the program's window is on (the primary screen when
// there is no window) and answers a map with "width", "height" (int64) and
// "pngBytes" (bytes), or null when there is no screen to capture. Other
// methods are not implemented.
void registerScreenGrabberHandler(Messenger &messenger);

// One capture as the channel answers it.
codec::Value grabScreenReply();
