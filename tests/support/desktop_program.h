#pragma once

// The fixture of the desktop tests that drive the real program against
// devhost: the session's helpers (accessibility bus, window manager),
// devhost as the service, deployments of the program pointed at it, a user
// signed in ahead of the start or through a headless browser, and the
// clean-up of all of it.

#include "support/desktop_session.h"
#include "support/devhost_process.h"
#include "support/program_run.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace desktop {

// Runs one of the accessibility scripts of tests/desktop with python3 and
// yields what it printed. The scripts end their own waits with a message
// saying what they saw; the time-out here only stops a script that hangs.
QString runScript(const QString &script, const QStringList &arguments, int *exitCode = nullptr, int timeout = 150000);

// What a failed step shows: the step's output, then where to read the run's
// log and standard error, which are printed whole to standard error (a
// test's failure message is cut at a thousand characters or so).
QString failureReport(ProgramRun &program, const QString &steps);

class DevhostDesktop
{
public:
    DevhostDesktop() = default;
    DevhostDesktop(const DevhostDesktop &) = delete;
    DevhostDesktop &operator=(const DevhostDesktop &) = delete;
    ~DevhostDesktop();

    // Checks the display, starts what the session lacks and devhost; empty
    // when all is ready, otherwise what is missing. For initTestCase.
    QString start();
    // Stops the browsers, devhost and the session's helpers. For
    // cleanupTestCase.
    void stop();

    DevhostProcess &devhost() { return _devhost; }
    // A folder of the fixture's own, gone with it.
    QString path(const QString &name) const { return _root.filePath(name); }

    // devhost approves every browser sign-in, for Ada Lovelace.
    void approveSignIns();

    // A deployment of the program whose service is devhost (both
    // environment files name it), which trusts devhost's certificate
    // authority, shows on the X display and offers its accessibility tree.
    std::unique_ptr<ProgramRun> program();

    // Signs Ada Lovelace in before the program starts, as a finished
    // sign-in leaves it: tokens devhost issued in the session's keyring,
    // the identity in the run's preference file. False when the keyring
    // refused them.
    bool signInAhead(ProgramRun &program);
    // The run's preference file.
    static QString preferenceFile(ProgramRun &program);

    // The program's system browser is headless Chromium: no desktop file
    // may claim https, so xdg-open takes BROWSER. The browsers it starts
    // are ended by stopBrowsers() and by stop().
    void useHeadlessBrowser(ProgramRun &program);
    void stopBrowsers();

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    SessionHelpers _helpers;
};

} // namespace desktop
