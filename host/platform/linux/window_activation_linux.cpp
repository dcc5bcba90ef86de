#include "host/platform/window_activation.h"

QString allowWindowToComeToFront()
{
    // The window manager honours the program's activation request or not,
    // by its own focus rules; nothing to set.
    return {};
}
