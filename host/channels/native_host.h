#pragma once

// Starts the program's native side: creates the process's messenger,
// installs the "screen_grabber" handler and loads the native plug-ins from
// the executable's folder, calling each one's export once. A missing
// plug-in is reported on the console and the program runs on without it.
// Call once from main(), after the QApplication exists and before start-up.
void startNativeHost();
