#include "host/platform/console.h"

void attachParentConsole()
{
    // A program started from a terminal writes to it already.
}
