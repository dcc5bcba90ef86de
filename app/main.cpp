#include "app/startup.h"
#include "host/platform/console.h"
#include "host/platform/display_service.h"
#include "host/platform/platform_registration.h"

#include <memory>

int main(int argc, char **argv)
{
    attachParentConsole();
    return runProgram(argc, argv, [] {
        registerPlatformFacilities();
        Facility<DisplayService>::set(std::make_unique<ScreenDisplayService>());
    });
}
