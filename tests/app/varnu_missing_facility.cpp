// The program exactly as main runs it, except that one platform facility,
// named by the environment variable VARNU_TEST_UNREGISTER, is left
// unregistered: the start-up process test shows how a run ends when a step
// fails at once, even before the event loop runs.

#include "app/startup.h"
#include "host/platform/display_service.h"
#include "host/platform/platform_registration.h"
#include "host/platform/preference_store.h"
#include "host/platform/secure_store.h"
#include "host/platform/standard_folders.h"

#include <QByteArray>

#include <memory>

namespace {

template<class Interface>
void unregisterIfNamed(const QByteArray &name)
{
    if (name == Interface::facilityName) {
        Facility<Interface>::reset();
    }
}

} // namespace

int main(int argc, char **argv)
{
    return runProgram(argc, argv, [] {
        registerPlatformFacilities();
        Facility<DisplayService>::set(std::make_unique<ScreenDisplayService>());
        const QByteArray name = qgetenv("VARNU_TEST_UNREGISTER");
        unregisterIfNamed<StandardFolders>(name);
        unregisterIfNamed<PreferenceStore>(name);
        unregisterIfNamed<SecureStore>(name);
        unregisterIfNamed<DisplayService>(name);
    });
}
