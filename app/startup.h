#pragma once

#include <QCoro/QCoroTask>
#include <QStringList>

// The program's start-up, run once on the UI event loop: the log, the
// window manager, the environment, the settings, the backend client and the
// conversation store, each awaited in turn; then the window is prepared and
// shown and the application root is started.
QCoro::Task<> runMain(QStringList args);

// Runs the start-up and reports a failure that escapes it. Such a failure
// ends the start-up where it happened: the window is never shown, and the
// process ends with exit code 1 at once, whether or not the event loop runs
// yet, rather than linger without a window.
QCoro::Task<> startApplication(QStringList args);

// The whole program, as main runs it: brings up the UI toolkit, the native
// host and the platform facilities (registerFacilities registers them),
// starts the start-up and runs the event loop. Returns the exit code; a
// start-up failure, however early, ends the process with exit code 1 after
// its error line.
int runProgram(int argc, char **argv, void (*registerFacilities)());
