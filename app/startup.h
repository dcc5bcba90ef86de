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
// process quits with exit code 1 rather than linger without a window.
QCoro::Task<> startApplication(QStringList args);
