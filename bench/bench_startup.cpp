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
#include "host/platform/keychain_secure_store.h"
#include "host/crypto/secure_random.h"
#include "bench_support.h"
#include "map_listener.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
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
std::optional<StartTimes> timeToWindow(MapListener &listener, const QString &program, const QString &home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home);
    env.insert(QStringLiteral("TMPDIR"), home + QStringLiteral("/tmp"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/.config"));
    env.insert(QStringLiteral("XDG_DATA_HOME"), home + QStringLiteral("/.local/share"));
    QProcess varnu;
    varnu.setProcessEnvironment(env);
    varnu.setProgram(program);
    varnu.setProcessChannelMode(QProcess::MergedChannels);
    listener.clear();
    QElapsedTimer timer;
    timer.start();
    varnu.start();
    if (!varnu.waitForStarted(5000)) {
        return std::nullopt;
    }
    std::optional<StartTimes> result;
    if (const std::optional<double> mappedAt = listener.waitForMapOf(varnu.processId(), timer, 60000)) {
        result = StartTimes{*mappedAt, processorMs(varnu.processId())};
    }
    if (!result) {
        std::fprintf(stderr, "no window after %lld ms; program %s (exit code %d):\n%s\n", timer.elapsed(),
                     varnu.state() == QProcess::Running ? "still running" : "ended", varnu.exitCode(),
                     varnu.readAll().right(2000).constData());
    }
    varnu.kill();
    varnu.waitForFinished(5000);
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

    // A deployment folder of the program with its environment files.
    QTemporaryDir root;
    // VARNU_BENCH_PROGRAM names another build of the program to measure
    // (an earlier one, for before-and-after figures).
    const QString built = qEnvironmentVariableIsEmpty("VARNU_BENCH_PROGRAM")
        ? QStringLiteral(VARNU_BINARY_DIR "/varnu")
        : qEnvironmentVariable("VARNU_BENCH_PROGRAM");
    const QString program = root.filePath(QStringLiteral("varnu"));
    QDir().mkpath(root.filePath(QStringLiteral("assets")));
    for (const char *name : {".env", ".env.release"}) {
        QFile file(root.filePath(QStringLiteral("assets/") + QLatin1String(name)));
        if (!file.open(QIODevice::WriteOnly)) {
            return 1;
        }
        file.write("VARNU_HOST=127.0.0.1:9\n");
    }
    if (!QFile::copy(built, program)) {
        std::fprintf(stderr, "cannot copy %s\n", qPrintable(built));
        return 1;
    }

    // The conversation key in the real keyring.
    const QByteArray key = secureRandomBytes(32);
    KeychainSecureStore keyring;
    if (!runTask(keyring.write(QStringLiteral("chat_encryption_key"),
                               QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding))))
             .ok()) {
        std::fprintf(stderr, "cannot reach the keyring\n");
        return 1;
    }

    // All cases take turns, so that a change in the machine's load while
    // the benchmark runs falls on all alike. The floor gets a private home
    // of its own, as the program does.
    const QString floorProgram = QStringLiteral(VARNU_BINARY_DIR "/bench/startup_floor");
    const QString floorHome = root.filePath(QStringLiteral("home-floor"));
    QDir().mkpath(floorHome + QStringLiteral("/tmp"));
    const int counts[] = {0, 1000, 10000};
    constexpr int cases = 3;
    QString homes[cases];
    for (int c = 0; c < cases; ++c) {
        homes[c] = root.filePath(QStringLiteral("home-%1").arg(counts[c]));
        const QString chats = homes[c] + QStringLiteral("/Documents/chats");
        QDir().mkpath(chats);
        QDir().mkpath(homes[c] + QStringLiteral("/tmp"));
        if (writeSampleConversations(chats, key, counts[c], 50) < 0) {
            return 1;
        }
    }
    std::vector<double> wall[cases];
    std::vector<double> processor[cases];
    std::vector<double> floorWall;
    std::vector<double> floorProcessor;
    for (int round = 0; round < 10; ++round) {
        const std::optional<StartTimes> floorTimes = timeToWindow(listener, floorProgram, floorHome);
        if (!floorTimes) {
            std::fprintf(stderr, "the floor program's window did not appear\n");
            return 1;
        }
        floorWall.push_back(floorTimes->wallMs);
        floorProcessor.push_back(floorTimes->processorMs);
        for (int c = 0; c < cases; ++c) {
            const std::optional<StartTimes> times = timeToWindow(listener, program, homes[c]);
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
