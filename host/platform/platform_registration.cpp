#include "host/platform/platform_registration.h"

#include "host/platform/browser_launcher.h"
#include "host/platform/keychain_secure_store.h"
#include "host/platform/package_info.h"
#include "host/platform/platform_hotkey_service.h"
#include "host/platform/settings_preference_store.h"
#include "host/platform/standard_folders.h"

#include <cstdio>
#include <exception>
#include <functional>

namespace {

void attempt(const char *facility, const std::function<void()> &registration)
{
    try {
        registration();
    } catch (const std::exception &error) {
        std::fprintf(stderr,
                     "WARNING: could not register the %s facility: %s. The application may not function as "
                     "expected.\n",
                     facility, error.what());
        std::fflush(stderr);
    }
}

} // namespace

void registerPlatformFacilities()
{
    attempt(SecureStore::facilityName, [] { Facility<SecureStore>::set(std::make_unique<KeychainSecureStore>()); });
    attempt(PackageInfo::facilityName, [] { Facility<PackageInfo>::set(std::make_unique<BuildPackageInfo>()); });
    attempt(StandardFolders::facilityName,
            [] { Facility<StandardFolders>::set(std::make_unique<SystemStandardFolders>()); });
    attempt(PreferenceStore::facilityName,
            [] { Facility<PreferenceStore>::set(std::make_unique<SettingsPreferenceStore>()); });
    attempt(BrowserLauncher::facilityName,
            [] { Facility<BrowserLauncher>::set(std::make_unique<SystemBrowserLauncher>()); });
    attempt(HotKeyService::facilityName, [] { Facility<HotKeyService>::install<PlatformHotKeyService>(); });
}
