// Resident memory (VmRSS) figures:
//  1. the real program after start-up with 1,000 and 10,000 stored
//     conversations of 50 messages (targets: under 120 MB and under
//     100 MB), and with none for comparison; the conversation key lives in
//     the real keyring; the window's mapping is taken by an X event
//     listener;
//  2. this process while the conversation area sends 200 questions in one
//     conversation to devhost and types out each reply: the growth between
//     the 100th and the 200th question (target: under 10%);
//  3. this process while the overlay page runs 100 capture-and-analyse
//     cycles (real capture of the X screen, analysis by devhost): the growth
//     between the 50th and the 100th cycle (target: under 10%).
//
// Needs an X display, a session bus and an unlocked keyring:
//     tests/desktop/run-in-desktop.sh build/bench/bench_memory [startup] [chat] [overlay]
// Naming parts runs only those (e.g. "chat" under heaptrack).
// BENCH_SETTLE_MS sets how long after the window showed the start-up
// figures are read (2000 unless set), to see where the memory settles.
#include "app/components/chat_box.h"
#include "app/components/overlay.h"
#include "support/overlay_fakes.h"
#include "app/components/prompt_field.h"
#include "app/models/api_service.h"
#include "app/models/conversation_flow.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/current_typing_id.h"
#include "app/models/environment.h"
#include "bench_support.h"
#include "map_listener.h"
#include "program_start.h"
#include "glassveil/glassveil_platform.h"
#include "host/channels/messenger.h"
#include "host/channels/screen_grabber_handler.h"
#include "host/network/http_session.h"
#include "support/api_service_test_access.h"
#include "support/devhost_process.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QScreen>
#include <QTemporaryDir>
#include <QThread>

#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

namespace {

// VmRSS of a process in MB (of 2^20 bytes), or none when it cannot be read.
std::optional<double> residentMb(const QString &pid = QStringLiteral("self"))
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            bool ok = false;
            const double kib = line.mid(6).trimmed().split(' ').value(0).toDouble(&ok);
            return ok ? std::optional<double>(kib / 1024.0) : std::nullopt;
        }
    }
    return std::nullopt;
}

// Runs the event loop until the condition holds; false after the time-out.
bool waitUntil(const std::function<bool()> &condition, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > timeoutMs) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

void pumpEvents(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
}

// Starts the run, waits for its window, lets it settle and returns the
// highest of a few readings of its resident memory.
std::optional<double> programResidentMb(MapListener &listener, ProgramRun &run)
{
    std::optional<double> highest;
    if (startToWindow(listener, run)) {
        // The list fills and the first paint happens around the window's
        // mapping; read after that has settled.
        QThread::msleep(qEnvironmentVariableIntValue("BENCH_SETTLE_MS") > 0 ? qEnvironmentVariableIntValue("BENCH_SETTLE_MS") : 2000);
        for (int reading = 0; reading < 5 && run.isRunning(); ++reading) {
            const std::optional<double> mb = residentMb(QString::number(run.pid()));
            if (mb && (!highest || *mb > *highest)) {
                highest = mb;
            }
            QThread::msleep(200);
        }
        if (!highest) {
            std::fprintf(stderr, "no reading of the program's memory; program %s:\n%s\n%s\n",
                         run.isRunning() ? "running" : "ended", qPrintable(run.standardOutput().right(2000)),
                         qPrintable(run.standardError().right(2000)));
        }
    }
    run.kill();
    return highest;
}

bool startUpFigures()
{
    const std::optional<QByteArray> key = conversationKeyInKeyring();
    if (!key) {
        return false;
    }
    MapListener listener;
    if (!listener.connected()) {
        std::fprintf(stderr, "cannot listen to the X display\n");
        return false;
    }
    for (const int conversations : {0, 1000, 10000}) {
        const std::unique_ptr<ProgramRun> run = deployWithConversations(benchProgramBinary(), *key, conversations);
        if (!run) {
            return false;
        }
        const std::optional<double> mb = programResidentMb(listener, *run);
        if (!mb) {
            return false;
        }
        const QByteArray figure =
            QStringLiteral("program's resident memory after start-up, %1 stored conversations of 50 messages")
                .arg(conversations)
                .toUtf8();
        const std::optional<double> limit = conversations == 0 ? std::nullopt
            : conversations == 1000                           ? std::optional<double>(120.0)
                                                              : std::optional<double>(100.0);
        printFigure(figure.constData(), *mb, "MB", "VmRSS, highest of 5 readings 2 s after the window showed", limit,
                    conversations == 1000 ? "under 120 MB" : "under 100 MB");
    }
    return true;
}

void printGrowth(const char *figure, double before, double after, const char *detail)
{
    const double percent = (after - before) / before * 100.0;
    std::printf("%s: %.2f %% (%s: %.1f MB -> %.1f MB) | target: under 10 %% | %s\n", figure, percent, detail, before,
                after, percent < 10.0 ? "met" : "NOT MET");
    printFigureLine(figure, percent, "%", "under 10 %", percent < 10.0);
}

// The in-process part: the conversation area and the overlay page against
// devhost, on the process's singletons with in-memory stores beneath.
class Session
{
public:
    bool start()
    {
        if (!_root.isValid()) {
            return false;
        }
        QDir(_root.path()).mkpath(QStringLiteral("tmp"));
        QDir(_root.path()).mkpath(QStringLiteral("Documents"));
        Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(_root.path()));
        Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        if (!runTask(alog.ensureInitialized()).ok()) {
            return false;
        }
        try {
            _devhost.start(_root.path() + QStringLiteral("/devhost-state"));
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s\n", error.what());
            return false;
        }
        qputenv(HttpSession::extraCaVariable, _devhost.caPath().toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _devhost.host()}});
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        return runTask(appSettings.setUserInfo(UserInfo{"Ann", "ann@example.org", "google", std::nullopt})).ok() &&
               runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken)).ok() &&
               runTask(chatHistory.ensureInitialized()).ok();
    }

    // Sends 200 questions one after the other, each once the reply before
    // it is typed out, as a user reading every reply would.
    bool chatFigures()
    {
        ConversationFlow flow(chatHistory, appSettings, apiService);
        ChatBox box(chatHistory, flow);
        box.resize(900, 700);
        box.show();
        std::optional<double> at100;
        for (int question = 1; question <= 200; ++question) {
            box.promptField()->setPlainText(
                QStringLiteral("Question %1: how does the conversation area keep its memory in check?").arg(question));
            box.sendMessage();
            if (!waitUntil([&] { return !flow.isSending() && !currentTypingId.value(); }, 30000)) {
                std::fprintf(stderr, "question %d got no typed reply\n", question);
                return false;
            }
            if (question == 100 || question == 200) {
                pumpEvents(500);
                const std::optional<double> mb = residentMb();
                if (!mb) {
                    return false;
                }
                std::printf("after question %d: %.1f MB, %lld messages in the conversation\n", question, *mb,
                            static_cast<long long>(chatHistory.currentChat()->messages().size()));
                const QByteArray name =
                    QStringLiteral("this process's resident memory after question %1").arg(question).toUtf8();
                printFigureLine(name.constData(), *mb, "MB");
                if (question == 100) {
                    at100 = mb;
                } else {
                    printGrowth("growth of resident memory from the 100th to the 200th question", *at100, *mb,
                                "this process, VmRSS");
                }
            }
        }
        return true;
    }

    // Presses Ctrl+Space 100 times, each once the cycle before it has
    // ended and the minimap's fade is over.
    bool overlayFigures()
    {
        registerScreenGrabberHandler(Messenger::instance());
        GlassveilPlatform::setInstance(std::make_shared<CountingGlassveil>());
        appSettings.setIsAutoSnapping(false);
        FakeHotKeyService hotkeys;
        OverlayView view(appSettings, hotkeys, OverlayView::serviceAnalyzeImage(apiService),
                         QStringLiteral("You are a trained analyst who studies user behavior on desktop computers."),
                         QStringLiteral("none"));
        view.setGeometry(QGuiApplication::primaryScreen()->geometry());
        view.show();
        if (!waitUntil([&] { return hotkeys.registered.size() == 8; }, 10000)) {
            std::fprintf(stderr, "the overlay's keys were not registered\n");
            return false;
        }
        std::optional<double> at50;
        for (int cycle = 1; cycle <= 100; ++cycle) {
            const QString before = view.analysis();
            hotkeys.press(QStringLiteral("Ctrl+Space"));
            if (!waitUntil([&] { return !view.isTakingScreenshot(); }, 30000)) {
                std::fprintf(stderr, "cycle %d did not end\n", cycle);
                return false;
            }
            if (!view.analysis().startsWith(QStringLiteral("The screenshot is"))) {
                std::fprintf(stderr, "cycle %d got no analysis: \"%s\"\n", cycle, qPrintable(view.analysis()));
                return false;
            }
            pumpEvents(300);
            if (cycle == 50 || cycle == 100) {
                const std::optional<double> mb = residentMb();
                if (!mb) {
                    return false;
                }
                std::printf("after overlay cycle %d: %.1f MB\n", cycle, *mb);
                const QByteArray name =
                    QStringLiteral("this process's resident memory after overlay cycle %1").arg(cycle).toUtf8();
                printFigureLine(name.constData(), *mb, "MB");
                if (cycle == 50) {
                    at50 = mb;
                } else {
                    printGrowth("growth of resident memory from the 50th to the 100th overlay cycle", *at50, *mb,
                                "this process, VmRSS");
                }
            }
        }
        return true;
    }

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
};

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (qEnvironmentVariableIsEmpty("DISPLAY") || QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        std::fprintf(stderr, "run me under tests/desktop/run-in-desktop.sh (needs X and a keyring)\n");
        return 2;
    }
    QStringList parts = app.arguments().mid(1);
    if (parts.isEmpty()) {
        parts = {QStringLiteral("startup"), QStringLiteral("chat"), QStringLiteral("overlay")};
    }
    if (parts.contains(QStringLiteral("startup")) && !startUpFigures()) {
        return 1;
    }
    if (!parts.contains(QStringLiteral("chat")) && !parts.contains(QStringLiteral("overlay"))) {
        return 0;
    }
    Session session;
    if (!session.start()) {
        std::fprintf(stderr, "cannot start devhost or the stores\n");
        return 1;
    }
    if (parts.contains(QStringLiteral("chat")) && !session.chatFigures()) {
        return 1;
    }
    if (parts.contains(QStringLiteral("overlay")) && !session.overlayFigures()) {
        return 1;
    }
    return 0;
}
