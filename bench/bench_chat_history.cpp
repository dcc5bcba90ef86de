// Conversation store figures: start-up load of 1,000 and of 10,000
// conversations of 50 messages each (target for 1,000: under 150 ms), with
// the processor time set against the wall time (target: at most 1.2
// times), and saving one conversation of 1 MB and one of 100 MB, each
// against its floor (write+fsync of the file plus AES of the JSON) and with
// the peak of memory it adds. Uses the in-memory secure store, so the
// figures are the store's own work (file I/O, AES, base64, JSON), not the
// keyring's. Each load starts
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

#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

// Processor time of this process in milliseconds: steadier than wall time
// on a machine shared with other work.
double cpuMs()
{
    return double(std::clock()) * 1000.0 / CLOCKS_PER_SEC;
}

// Resident memory of this process and its peak since the last reset, in
// bytes, from /proc/self/status.
qint64 statusBytes(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field)) {
            return line.mid(qsizetype(std::strlen(field))).trimmed().split(' ').first().toLongLong() * 1024;
        }
    }
    return -1;
}

// Starts a new peak of resident memory (VmHWM) from the present one.
bool resetPeakMemory()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// The floor of a save: writing the file's bytes to a new file and syncing
// it, in ms.
double writeAndSyncMs(const QString &path, const QByteArray &bytes)
{
    QElapsedTimer timer;
    timer.start();
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return -1;
    }
    for (qsizetype at = 0; at < bytes.size();) {
        const ssize_t written = ::write(fd, bytes.constData() + at, size_t(bytes.size() - at));
        if (written <= 0) {
            ::close(fd);
            return -1;
        }
        at += written;
    }
    ::fsync(fd);
    ::close(fd);
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    ::unlink(QFile::encodeName(path).constData());
    return ms;
}

// Saves the conversation (a new title each time) `rounds` times, each
// followed by its floor: write+fsync of a file of the same length, and AES
// of the same plaintext. Prints the median save, the floor and their ratio
// against the target, and the peak of memory the save added over the
// conversation's JSON size. False when a save did not write its file.
bool measureSave(const char *figure, const ChatPtr &chat, const QByteArray &key, const QString &folder, int rounds,
                 double ratioTarget, const char *size)
{
    const QByteArray plaintext = chat->compactJsonText();
    const QByteArray fileBytes(qsizetype(ChatFile::encryptedLength(plaintext.size())), 'f');
    const QByteArray iv = secureRandomBytes(16);
    const QString path = folder + QLatin1Char('/') + chat->id + QStringLiteral(".chat");
    std::vector<double> saves, savesCpu, writes, ciphers, peaks;
    for (int run = 0; run < rounds; ++run) {
        const qint64 before = statusBytes("VmRSS:");
        resetPeakMemory();
        QElapsedTimer timer;
        timer.start();
        const double cpuStart = cpuMs();
        runTask(chatHistory.setTitle(chat->id, QStringLiteral("Title %1").arg(run)));
        saves.push_back(double(timer.nsecsElapsed()) / 1e6);
        savesCpu.push_back(cpuMs() - cpuStart);
        peaks.push_back(double(statusBytes("VmHWM:") - before) / double(plaintext.size()));
        if (QFileInfo(path).size() != fileBytes.size()) {
            std::fprintf(stderr, "%s: the save did not write the file\n", figure);
            return false;
        }
        writes.push_back(writeAndSyncMs(folder + QStringLiteral("/floor.bin"), fileBytes));
        timer.restart();
        const QByteArray cipher = AesCipher::encrypt(key, iv, plaintext);
        ciphers.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    const double save = median(saves);
    const double floor = median(writes) + median(ciphers);
    const QByteArray detail = QStringLiteral("median of %1 saves of %2 MB of JSON in %3 messages; %4 ms processor")
                                  .arg(saves.size())
                                  .arg(double(plaintext.size()) / 1e6, 0, 'f', 2)
                                  .arg(chat->messages().size())
                                  .arg(median(savesCpu), 0, 'f', 2)
                                  .toUtf8();
    printFigure(figure, save, "ms", detail.constData(), std::nullopt, "");
    const QByteArray floorDetail = QStringLiteral("write+fsync of the file's %1 MB %2 ms + AES of the JSON %3 ms")
                                       .arg(double(fileBytes.size()) / 1e6, 0, 'f', 2)
                                       .arg(median(writes), 0, 'f', 2)
                                       .arg(median(ciphers), 0, 'f', 2)
                                       .toUtf8();
    printFigure((QByteArray(figure) + ", floor").constData(), floor, "ms", floorDetail.constData(), std::nullopt, "");
    const QByteArray ratioName = QByteArray(figure) + ", ratio to the floor";
    const QByteArray ratioTargetText = "at most " + QByteArray::number(ratioTarget, 'f', 1) + "x";
    printFigure(ratioName.constData(), save / floor, "x", size, ratioTarget, ratioTargetText.constData());
    const QByteArray peakName = QByteArray(figure) + ", peak memory added / JSON size";
    printFigure(peakName.constData(), *std::max_element(peaks.begin(), peaks.end()), "x",
                "highest of the saves; resident memory over the one before the save", 3.0, "at most 3x");
    return true;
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

    // One conversation of about 1 MB of JSON, made the way a user makes it.
    runTask(chatHistory.selectChat(QString()));
    runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "A long one")));
    const ChatPtr big = chatHistory.currentChat();
    const QString chunk = QStringLiteral("Line of a long answer with some Markdown **bold** and ünïcödé. ").repeated(16);
    while (compactJson(big->toJson()).size() < 1'000'000) {
        runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("model", chunk)));
    }
    if (!measureSave("save of one conversation of 1 MB", big, key, chats, 21, 1.4, "1 MB")) {
        return 1;
    }

    // One of about 100 MB, put in the store directly (recording it message
    // by message would save it a thousand times).
    QList<ChatMessagePtr> many;
    const QString longChunk = chunk.repeated(50);
    for (qsizetype bytes = 0; bytes < 100'000'000; bytes += longChunk.toUtf8().size() + 40) {
        many.append(std::make_shared<ChatMessage>(many.size() % 2 ? "model" : "user", longChunk));
    }
    const ChatPtr huge = std::make_shared<Chat>(randomUuidV4(), std::move(many), QStringLiteral("Huge"));
    QList<ChatPtr> all = chatHistory.chats();
    all.prepend(huge);
    ChatHistoryTestAccess::replaceQuietly(all, huge->id);
    if (!measureSave("save of one conversation of 100 MB", huge, key, chats, 5, 2.0, "100 MB")) {
        return 1;
    }
    return 0;
}
