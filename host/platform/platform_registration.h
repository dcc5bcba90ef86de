#pragma once

// Registers the real implementations of the platform facilities the program
// needs before its start-up runs: the secure key store, the package
// information, the standard folders, the preference store, the browser
// launcher and the global-hotkey service, in that order. A registration
// that fails is reported on the console and the next one is still
// attempted.
void registerPlatformFacilities();
