// Start-up of the Windows program under Wine: time from starting
// `wine64 varnu.exe` to its window being mapped, against the floor built for
// Windows on the same Windows Qt (build-windows/bench/startup_floor.exe: one
// line of text in an 800x600 window), in interleaved rounds, medians. Both
// run from the unpacked package (dist/varnu-*-windows-x64.zip), so they load
// the same Qt DLLs and plug-ins. The prefix is made once, and its wineserver
// is started persistent before the first round and kept running between
// rounds, so the figures are the programs', not Wine's start-up. The time is
// taken by an X event listener (the root window's MapNotify of a window with
// the process's _NET_WM_PID), not by polling. The service host named in the
// package's environment file is one nobody listens on (127.0.0.1:9): no host
// is reachable. Target: varnu.exe at most 2 times the floor.
//
// Needs an X display, Wine (wine64) and python3 (to unpack the package):
//     tests/desktop/run-in-desktop.sh build/bench/bench_startup_wine
// VARNU_BENCH_PACKAGE=<zip> and VARNU_BENCH_FLOOR=<exe> name other builds
// (an earlier one, for before-and-after figures); VARNU_BENCH_ROUNDS the
// number of rounds (10); VARNU_BENCH_WINEDEBUG is the programs' WINEDEBUG
// (-all), for profiles with +timestamp,+relay and the like.
#include "bench_support.h"
#include "map_listener.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>
#include <optional>
#include <vector>

namespace {

const QString wineProgram = QStringLiteral("/usr/lib/wine/wine64");
const QString wineserverProgram = QStringLiteral("/usr/lib/wine/wineserver");

// Runs a program to its end; false (with its output on stderr) when it
// fails or takes longer than the timeout.
bool run(const QString &program, const QStringList &arguments, const QProcessEnvironment &env,
         int milliseconds = 300000)
{
    QProcess process;
    process.setProcessEnvironment(env);
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(program, arguments);
    if (!process.waitForFinished(milliseconds) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        std::fprintf(stderr, "%s %s failed:\n%s\n", qPrintable(program), qPrintable(arguments.join(u' ')),
                     process.readAll().right(2000).constData());
        return false;
    }
    return true;
}

struct StartTimes
{
    double wallMs;
    double processorMs;
};

// Time from `wine64 <exe>` to a mapped window of that process, or none when
// it never came.
std::optional<StartTimes> timeToWindow(MapListener &listener, const QString &folder, const QString &exe,
                                       const QProcessEnvironment &env)
{
    QProcess program;
    program.setProcessEnvironment(env);
    program.setWorkingDirectory(folder);
    program.setProgram(wineProgram);
    program.setArguments({QDir(folder).filePath(exe)});
    program.setProcessChannelMode(QProcess::MergedChannels);
    listener.clear();
    QElapsedTimer timer;
    timer.start();
    program.start();
    if (!program.waitForStarted(5000)) {
        return std::nullopt;
    }
    std::optional<StartTimes> result;
    if (const std::optional<double> mappedAt = listener.waitForMapOf(program.processId(), timer, 120000)) {
        result = StartTimes{*mappedAt, processorMs(program.processId())};
    }
    if (!result) {
        std::fprintf(stderr, "no window of %s after %lld ms; it %s (exit code %d):\n%s\n", qPrintable(exe),
                     timer.elapsed(), program.state() == QProcess::Running ? "still runs" : "ended",
                     program.exitCode(), program.readAll().right(2000).constData());
    }
    program.kill();
    program.waitForFinished(10000);
    return result;
}

// The newest Windows package in dist/, or the one VARNU_BENCH_PACKAGE names.
QString packagePath()
{
    if (!qEnvironmentVariableIsEmpty("VARNU_BENCH_PACKAGE")) {
        return qEnvironmentVariable("VARNU_BENCH_PACKAGE");
    }
    const QFileInfoList packages =
        QDir(QStringLiteral(VARNU_SOURCE_DIR "/dist"))
            .entryInfoList({QStringLiteral("varnu-*-windows-x64.zip")}, QDir::Files, QDir::Time);
    return packages.isEmpty() ? QString() : packages.first().filePath();
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    MapListener listener;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !listener.connected()) {
        std::fprintf(stderr, "run me under tests/desktop/run-in-desktop.sh (needs X)\n");
        return 2;
    }
    if (!QFileInfo(wineProgram).isExecutable()) {
        std::fprintf(stderr, "%s is missing (the wine64 package)\n", qPrintable(wineProgram));
        return 2;
    }
    const QString package = packagePath();
    const QString floorExe = qEnvironmentVariableIsEmpty("VARNU_BENCH_FLOOR")
        ? QStringLiteral(VARNU_SOURCE_DIR "/build-windows/bench/startup_floor.exe")
        : qEnvironmentVariable("VARNU_BENCH_FLOOR");
    if (package.isEmpty() || !QFileInfo::exists(package) || !QFileInfo::exists(floorExe)) {
        std::fprintf(stderr, "needs the Windows package and floor (bash scripts/build-windows.sh): %s, %s\n",
                     qPrintable(package.isEmpty() ? QStringLiteral("dist/varnu-*-windows-x64.zip") : package),
                     qPrintable(floorExe));
        return 2;
    }
    const int rounds = qEnvironmentVariableIsEmpty("VARNU_BENCH_ROUNDS")
        ? 10
        : qEnvironmentVariableIntValue("VARNU_BENCH_ROUNDS");

    QTemporaryDir root;
    const QString home = root.filePath(QStringLiteral("home"));
    const QString unpacked = root.filePath(QStringLiteral("package"));
    QDir().mkpath(home);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("WINEPREFIX"), root.filePath(QStringLiteral("prefix")));
    env.insert(QStringLiteral("WINEDEBUG"), QStringLiteral("-all"));
    env.insert(QStringLiteral("WINEDLLOVERRIDES"), QStringLiteral("mscoree,mshtml="));

    // The package, unpacked, with the floor beside varnu.exe and no host
    // reachable.
    if (!run(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("zipfile"), QStringLiteral("-e"),
                                          package, unpacked},
             env)) {
        return 1;
    }
    const QFileInfoList tops = QDir(unpacked).entryInfoList(QDir::Dirs | QDir::NoDotAndDotDot);
    const QString folder = tops.size() == 1 && !QFileInfo::exists(unpacked + QStringLiteral("/varnu.exe"))
        ? tops.first().filePath()
        : unpacked;
    if (!QFileInfo::exists(folder + QStringLiteral("/varnu.exe")) ||
        !QFile::copy(floorExe, folder + QStringLiteral("/startup_floor.exe"))) {
        std::fprintf(stderr, "no varnu.exe in %s, or the floor cannot be copied beside it\n", qPrintable(package));
        return 1;
    }
    QFile release(folder + QStringLiteral("/assets/.env.release"));
    if (!release.open(QIODevice::WriteOnly | QIODevice::Truncate) || release.write("VARNU_HOST=127.0.0.1:9\n") < 0) {
        return 1;
    }
    release.close();

    // The prefix (Windows 10), then its wineserver, persistent, for all
    // rounds.
    std::fprintf(stderr, "making the Wine prefix\n");
    if (!run(wineProgram, {QStringLiteral("wineboot"), QStringLiteral("-i")}, env) ||
        !run(wineProgram, {QStringLiteral("reg"), QStringLiteral("add"), QStringLiteral("HKCU\\Software\\Wine"),
                           QStringLiteral("/v"), QStringLiteral("Version"), QStringLiteral("/d"),
                           QStringLiteral("win10"), QStringLiteral("/f")},
             env) ||
        !run(wineserverProgram, {QStringLiteral("-w")}, env) ||
        !run(wineserverProgram, {QStringLiteral("-p")}, env)) {
        return 1;
    }
    struct StopWineserver
    {
        QProcessEnvironment env;
        ~StopWineserver()
        {
            run(wineserverProgram, {QStringLiteral("-k")}, env, 30000);
            run(wineserverProgram, {QStringLiteral("-w")}, env, 30000);
        }
    } stopWineserver{env};

    QProcessEnvironment programEnv = env;
    if (!qEnvironmentVariableIsEmpty("VARNU_BENCH_WINEDEBUG")) {
        programEnv.insert(QStringLiteral("WINEDEBUG"), qEnvironmentVariable("VARNU_BENCH_WINEDEBUG"));
    }
    const QString exes[] = {QStringLiteral("startup_floor.exe"), QStringLiteral("varnu.exe")};
    constexpr int cases = 2;
    // One start of each first, not counted: Wine's first start of a
    // program in a fresh prefix sets up what later starts reuse (the font
    // cache, the registry's keys).
    for (const QString &exe : exes) {
        if (!timeToWindow(listener, folder, exe, programEnv)) {
            return 1;
        }
    }
    std::vector<double> wall[cases];
    std::vector<double> processor[cases];
    for (int round = 0; round < rounds; ++round) {
        for (int c = 0; c < cases; ++c) {
            const std::optional<StartTimes> times = timeToWindow(listener, folder, exes[c], programEnv);
            if (!times) {
                return 1;
            }
            wall[c].push_back(times->wallMs);
            processor[c].push_back(times->processorMs);
            std::fprintf(stderr, "round %d, %s: %.1f ms (%.0f ms processor)\n", round + 1, qPrintable(exes[c]),
                         times->wallMs, times->processorMs);
        }
    }
    const char *figures[] = {"under Wine, start-up to window shown, the floor",
                             "under Wine, start-up to window shown, varnu.exe with no host reachable"};
    const char *what[] = {"bare Qt Widgets program on the Windows Qt, one line of text, 800x600",
                          "the package's program, no stored conversations"};
    for (int c = 0; c < cases; ++c) {
        const QByteArray detail = QStringLiteral("%1; median of %2 starts; %3 ms processor")
                                      .arg(QLatin1String(what[c]))
                                      .arg(wall[c].size())
                                      .arg(median(processor[c]), 0, 'f', 0)
                                      .toUtf8();
        printFigure(figures[c], median(wall[c]), "ms", detail.constData(), std::nullopt, "");
    }
    printFigure("under Wine, start-up of varnu.exe against the floor", median(wall[1]) / median(wall[0]), "times",
                "ratio of the two medians above", 2.0, "at most 2 times");
    return 0;
}
