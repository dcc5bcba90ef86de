#include "host/platform/process_exit.h"

#include <cstdio>
#include <cstdlib>

void exitProcess(int code)
{
    std::fflush(nullptr);
    std::_Exit(code);
}
