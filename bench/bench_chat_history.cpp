// Conversation store figures: start-up load of 1,000 conversations of 50
// messages each, and saving one conversation of 1 MB. Uses the in-memory
// secure store, so the figures are the store's own work (file I/O, AES,
// base64, JSON), not the keyring's.
#include "app/models/chat_history.h"
#include "host/crypto/secure_random.h"
#include "bench_support.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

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
    constexpr int conversations = 1000;
    constexpr int messagesEach = 50;
    const qint64 totalBytes = writeSampleConversations(chats, key, conversations, messagesEach);
    if (totalBytes < 0) {
        std::fprintf(stderr, "cannot write the sample conversations\n");
        return 1;
    }

    std::vector<double> loads;
    std::vector<double> loadsCpu;
    for (int run = 0; run < 5; ++run) {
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
    std::printf("start-up load: %d conversations x %d messages (%.1f MB of files): median %.1f ms wall, %.1f ms "
                "processor, over %zu runs\n",
                conversations, messagesEach, double(totalBytes) / 1e6, median(loads), median(loadsCpu), loads.size());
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
    std::printf("save: one conversation of %.2f MB JSON (%zu messages): median %.2f ms wall, %.2f ms processor, "
                "over %zu saves\n",
                double(plainSize) / 1e6, std::size_t(big->messages.size()), median(saves), median(savesCpu),
                saves.size());
    return 0;
}
