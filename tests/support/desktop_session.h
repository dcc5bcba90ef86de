#pragma once

// Helpers for desktop tests that drive the real program: running a
// command, the session's keyring through secret-tool, and the accessibility
// bus and window manager a test needs when the session lacks them.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>

namespace desktop {

// While a command runs, this process either handles its events (the
// program under test may be this process, asked about its own windows by
// the command) or does nothing (events that the command causes are then
// handled only after it ended, as one batch).
enum class WhileRunning { HandleEvents, Block };

// Runs a command to its end and yields what it printed (standard output,
// then standard error); a command that does not finish in time is killed.
// A command that cannot be started at all (not installed, not executable)
// fails the running test with a message naming it, so its absence is never
// read as an empty answer; the exit code is then -1.
inline QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr, int timeout = 20000,
                   const QByteArray &input = {}, WhileRunning whileRunning = WhileRunning::HandleEvents)
{
    if (exitCode) {
        *exitCode = -1;
    }
    QProcess process;
    process.start(program, arguments);
    if (!process.waitForStarted(timeout)) {
        const QString message =
            QStringLiteral("could not start %1 (%2): is it installed?").arg(program, process.errorString());
        QTest::qFail(qPrintable(message), __FILE__, __LINE__);
        return QStringLiteral("<%1>\n").arg(message);
    }
    if (!input.isEmpty()) {
        process.write(input);
    }
    process.closeWriteChannel();
    const bool finished = whileRunning == WhileRunning::HandleEvents
                              ? QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout)
                              : process.waitForFinished(timeout);
    if (!finished) {
        process.kill();
        process.waitForFinished(2000);
        return QStringLiteral("<%1 did not finish>\n").arg(program) + QString::fromUtf8(process.readAll());
    }
    if (exitCode) {
        *exitCode = process.exitCode();
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// Runs xdotool with the arguments; true when it succeeded.
inline bool xdotool(const QStringList &arguments, WhileRunning whileRunning = WhileRunning::HandleEvents)
{
    int exitCode = -1;
    run(QStringLiteral("xdotool"), arguments, &exitCode, 20000, {}, whileRunning);
    return exitCode == 0;
}

// The program's secure-store entry of that key in the session's keyring;
// empty when there is none.
inline QString keyringValue(const QString &key)
{
    return run(QStringLiteral("secret-tool"),
               {QStringLiteral("lookup"), QStringLiteral("server"), QStringLiteral("varnu"), QStringLiteral("user"), key})
        .trimmed();
}

// Stores an entry as the program's secure store does.
inline bool storeInKeyring(const QString &key, const QString &value)
{
    int exitCode = -1;
    run(QStringLiteral("secret-tool"),
        {QStringLiteral("store"), QStringLiteral("--label=varnu ") + key, QStringLiteral("server"), QStringLiteral("varnu"),
         QStringLiteral("user"), key, QStringLiteral("type"), QStringLiteral("plaintext")},
        &exitCode, 20000, value.toUtf8());
    return exitCode == 0 && keyringValue(key) == value;
}

// Qt's accessibility needs the accessibility bus; starts it when the
// desktop session does not have it yet.
inline bool ensureAccessibilityBus(QProcess &launcher)
{
    auto hasBus = [] {
        return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("AT_SPI_BUS")}).contains(u'=');
    };
    if (hasBus()) {
        return true;
    }
    launcher.start(QStringLiteral("/usr/libexec/at-spi-bus-launcher"), {QStringLiteral("--launch-immediately")});
    return launcher.waitForStarted(5000) && QTest::qWaitFor(hasBus, 10000);
}

// Keyboard focus between windows needs a window manager; starts openbox
// when the desktop session has none yet.
inline bool ensureWindowManager(QProcess &manager)
{
    auto hasManager = [] {
        return run(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("_NET_SUPPORTING_WM_CHECK")})
            .contains(QStringLiteral("window id"));
    };
    if (hasManager()) {
        return true;
    }
    manager.start(QStringLiteral("openbox"), {QStringLiteral("--sm-disable")});
    return manager.waitForStarted(5000) && QTest::qWaitFor(hasManager, 10000);
}

// The accessibility bus and a window manager for a test, each started
// only when the desktop session lacks it, and stopped again by stop() or
// when the object goes.
class SessionHelpers
{
public:
    SessionHelpers() = default;
    SessionHelpers(const SessionHelpers &) = delete;
    SessionHelpers &operator=(const SessionHelpers &) = delete;
    ~SessionHelpers() { stop(); }

    bool ensure() { return ensureAccessibilityBus(_bus) && ensureWindowManager(_manager); }

    void stop()
    {
        for (QProcess *helper : {&_bus, &_manager}) {
            if (helper->state() != QProcess::NotRunning) {
                helper->terminate();
                helper->waitForFinished(2000);
            }
        }
    }

private:
    QProcess _bus;
    QProcess _manager;
};

} // namespace desktop
