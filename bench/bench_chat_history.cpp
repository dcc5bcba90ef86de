// Conversation store figures: start-up load of 1,000 and of 10,000
// conversations of 50 messages each (target for 1,000: under 150 ms), with
// the processor time set against the wall time (target: at most 1.2
// times), and saving one conversation of 1 MB. Uses the in-memory secure store, so the figures are the store's own
// work (file I/O, AES, base64, JSON), not the keyring's. Each load starts
// from an empty store, as at start-up.
//
//     build/bench/bench_chat_history [--load-only]
#include "app/models/chat_history.h"
#include "host/crypto/secure_random.h"
#include "bench_support.h"
#include "support/fake_secure_store.h"
#include "support/chat_history_test_access.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

// Processor time of this process in milliseconds: steadier than wall time
// on a machine shared with other work.
double cpuMs()
{
    return double(std::clock()) * 1000.0 / CLOCKS_PER_SEC;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QTemporaryDir root;
    Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(root.path()));
    const QByteArray key = secureRandomBytes(32);
    auto store = std::make_unique<FakeSecureStore>();
    store->entries.insert(QStringLiteral("chat_encryption_key"), QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding)));
    Facility<SecureStore>::set(std::move(store));

    const QString chats = root.path() + QStringLiteral("/Documents/chats");
    QDir().mkpath(chats);
    constexpr int messagesEach = 50;
    std::printf("cores this process may use: %d\n", QThread::idealThreadCount());
    int written = 0;
    qint64 totalBytes = 0;
    for (const int conversations : {1000, 10000}) {
        // The folder grows to the next count: the first files stay.
        for (; written < conversations; ++written) {
            const QByteArray content = sampleConversationFile(key, written, messagesEach);
            QFile file(QStringLiteral("%1/%2.chat").arg(chats).arg(written));
            if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size()) {
                std::fprintf(stderr, "cannot write the sample conversations\n");
                return 1;
            }
            totalBytes += content.size();
        }
        std::vector<double> loads;
        std::vector<double> loadsCpu;
        for (int run = 0; run < 7; ++run) {
            ChatHistoryTestAccess::reset();
            QElapsedTimer timer;
            timer.start();
            const double cpuStart = cpuMs();
            if (!runTask(chatHistory.ensureInitialized()).ok() || chatHistory.chats().size() != conversations) {
                std::fprintf(stderr, "the load failed\n");
                return 1;
            }
            loads.push_back(double(timer.nsecsElapsed()) / 1e6);
            loadsCpu.push_back(cpuMs() - cpuStart);
        }
        // The first load of a count; the first of all runs in a fresh
        // process, as at start-up: its memory is new to the process, which
        // costs a page fault per 4 KB.
        const QByteArray first =
            QStringLiteral("start-up load of %1 conversations x 50 messages, first").arg(conversations).toUtf8();
        const QByteArray firstDetail =
            QStringLiteral("first load of this count; %1 ms processor").arg(loadsCpu.front(), 0, 'f', 1).toUtf8();
        printFigure(first.constData(), loads.front(), "ms", firstDetail.constData(), std::nullopt, "");
        const QByteArray figure =
            QStringLiteral("start-up load of %1 conversations x 50 messages").arg(conversations).toUtf8();
        const QByteArray loadDetail = QStringLiteral("median of %1 loads of %2 MB of files; %3 ms processor")
                                          .arg(loads.size())
                                          .arg(double(totalBytes) / 1e6, 0, 'f', 1)
                                          .arg(median(loadsCpu), 0, 'f', 1)
                                          .toUtf8();
        printFigure(figure.constData(), median(loads), "ms", loadDetail.constData(),
                    conversations == 1000 ? std::optional<double>(150.0) : std::nullopt, "under 150 ms");
        const QByteArray ratio = QStringLiteral("processor time against wall time of the load of %1 conversations")
                                     .arg(conversations)
                                     .toUtf8();
        printFigure(ratio.constData(), median(loadsCpu) / median(loads), "times", "ratio of the two medians", 1.2,
                    "at most 1.2 times");
    }
    if (argc > 1 && QByteArray(argv[1]) == "--load-only") {
        return 0;
    }

    // One conversation of about 1 MB of JSON.
    runTask(chatHistory.selectChat(QString()));
    runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "A long one")));
    const ChatPtr big = chatHistory.currentChat();
    const QString chunk = QStringLiteral("Line of a long answer with some Markdown **bold** and ünïcödé. ").repeated(16);
    while (compactJson(big->toJson()).size() < 1'000'000) {
        runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("model", chunk)));
    }
    const std::size_t plainSize = compactJson(big->toJson()).size();
    std::vector<double> saves;
    std::vector<double> savesCpu;
    for (int run = 0; run < 20; ++run) {
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuMs();
        runTask(chatHistory.setTitle(big->id, QStringLiteral("Title %1").arg(run)));
        saves.push_back(double(timer.nsecsElapsed()) / 1e6);
        savesCpu.push_back(cpuMs() - cpuStart);
    }
    const QByteArray saveDetail = QStringLiteral("median of %1 saves of %2 MB of JSON in %3 messages; %4 ms processor")
                                      .arg(saves.size())
                                      .arg(double(plainSize) / 1e6, 0, 'f', 2)
                                      .arg(big->messages().size())
                                      .arg(median(savesCpu), 0, 'f', 2)
                                      .toUtf8();
    printFigure("save of one conversation of 1 MB", median(saves), "ms", saveDetail.constData(), std::nullopt, "");
    return 0;
}
