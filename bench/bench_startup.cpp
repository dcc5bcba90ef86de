// Start-up figures of the whole program: time from starting `varnu` to its
// window being mapped, with no stored conversations and with 1,000 and
// 10,000 of 50 messages each, against the floor (a bare Qt Widgets program
// on the same Qt, one line of text in an 800x600 window), all measured in
// the same run in interleaved rounds. The time is taken by an X event
// listener (the root window's MapNotify), not by polling. Targets: no
// conversations at most 1.6 times the floor; 1,000 at most 1.15 times
// none, 10,000 at most 2 times; the processor time of each start at most
// 1.2 times its wall time. The conversation key lives in the real secure
// store. Run it under taskset to weigh a number of cores.
//
// Needs an X display, a session bus and an unlocked keyring:
//     tests/desktop/run-in-desktop.sh build/bench/bench_startup
// VARNU_BENCH_PROGRAM=<path> measures that build of the program instead.
#include "bench_support.h"
#include "map_listener.h"
#include "program_start.h"

#include <QCoreApplication>
#include <QFile>
#include <QThread>

#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

const QString title = QString::fromUtf8("V\u0101rnu");

struct StartTimes
{
    double wallMs;
    double processorMs;
};

// Time from start to a mapped window, or none when it never came.
std::optional<StartTimes> timeToWindow(MapListener &listener, ProgramRun &run)
{
    std::optional<StartTimes> result;
    if (const std::optional<double> mappedAt = startToWindow(listener, run)) {
        result = StartTimes{*mappedAt, processorMs(run.pid())};
    }
    run.kill();
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    MapListener listener;
    if (qEnvironmentVariableIsEmpty("DISPLAY") || !listener.connected()) {
        std::fprintf(stderr, "run me under tests/desktop/run-in-desktop.sh (needs X and a keyring)\n");
        return 2;
    }

    // The conversation key in the real keyring.
    const std::optional<QByteArray> key = conversationKeyInKeyring();
    if (!key) {
        return 1;
    }

    // All cases take turns, so that a change in the machine's load while
    // the benchmark runs falls on all alike. Each case and the floor run in
    // a deployment with a private home of its own.
    const std::unique_ptr<ProgramRun> floorRun =
        deployWithConversations(QStringLiteral(VARNU_BINARY_DIR "/bench/startup_floor"), *key, 0);
    const int counts[] = {0, 1000, 10000};
    constexpr int cases = 3;
    std::unique_ptr<ProgramRun> runs[cases];
    for (int c = 0; c < cases; ++c) {
        runs[c] = deployWithConversations(benchProgramBinary(), *key, counts[c]);
        if (!runs[c]) {
            return 1;
        }
    }
    if (!floorRun) {
        return 1;
    }
    std::vector<double> wall[cases];
    std::vector<double> processor[cases];
    std::vector<double> floorWall;
    std::vector<double> floorProcessor;
    for (int round = 0; round < 10; ++round) {
        const std::optional<StartTimes> floorTimes = timeToWindow(listener, *floorRun);
        if (!floorTimes) {
            std::fprintf(stderr, "the floor program's window did not appear\n");
            return 1;
        }
        floorWall.push_back(floorTimes->wallMs);
        floorProcessor.push_back(floorTimes->processorMs);
        for (int c = 0; c < cases; ++c) {
            const std::optional<StartTimes> times = timeToWindow(listener, *runs[c]);
            if (!times) {
                std::fprintf(stderr, "the window did not appear\n");
                return 1;
            }
            wall[c].push_back(times->wallMs);
            processor[c].push_back(times->processorMs);
        }
    }
    const QByteArray floorDetail = QStringLiteral("bare Qt Widgets program, one line of text, 800x600; median of %1 "
                                                  "starts; %2 ms processor")
                                       .arg(floorWall.size())
                                       .arg(median(floorProcessor), 0, 'f', 0)
                                       .toUtf8();
    printFigure("start-up to window shown, the floor", median(floorWall), "ms", floorDetail.constData(), std::nullopt,
                "");
    std::printf("cores this process may use: %d\n", QThread::idealThreadCount());
    for (int c = 0; c < cases; ++c) {
        const QByteArray figure =
            QStringLiteral("start-up to window shown, %1 stored conversations of 50 messages").arg(counts[c]).toUtf8();
        const QByteArray detail = QStringLiteral("median of %1 starts; %2 ms processor")
                                      .arg(wall[c].size())
                                      .arg(median(processor[c]), 0, 'f', 0)
                                      .toUtf8();
        printFigure(figure.constData(), median(wall[c]), "ms", detail.constData(), std::nullopt, "");
    }
    printFigure("start-up with no conversations against the floor", median(wall[0]) / median(floorWall), "times",
                "ratio of the two medians above", 1.6, "at most 1.6 times");
    const double limits[] = {0, 1.15, 2.0};
    for (int c = 1; c < cases; ++c) {
        const QByteArray figure = QStringLiteral("start-up with %1 conversations against start-up with none")
                                      .arg(counts[c])
                                      .toUtf8();
        const QByteArray target = QStringLiteral("at most %1 times").arg(limits[c]).toUtf8();
        printFigure(figure.constData(), median(wall[c]) / median(wall[0]), "times", "ratio of the two medians above",
                    limits[c], target.constData());
    }
    for (int c = 0; c < cases; ++c) {
        const QByteArray figure =
            QStringLiteral("processor time against wall time of start-up with %1 conversations").arg(counts[c]).toUtf8();
        printFigure(figure.constData(), median(processor[c]) / median(wall[c]), "times",
                    "ratio of the processor and wall medians above", 1.2, "at most 1.2 times");
    }
    return 0;
}
