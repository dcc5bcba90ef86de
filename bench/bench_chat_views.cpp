// Chat screen figures:
//  1. typing out a 20,000-character Markdown reply: the cost of one
//     displayed frame (render the revealed text, lay it out, paint the
//     visible part), block-wise as the typing view does it, against the
//     naive full re-render of the whole revealed text on the same reply;
//     and the frame cost at the end of a 1 MB reply;
//  2. showing a conversation of 1,000 messages (a third of them Markdown
//     replies), from its selection in the store to the first paint;
//  3. the sidebar's cost for one changed conversation among 10,000.
// Uses the in-memory secure store; run it from a Release build.
#include "app/components/bubble_text.h"
#include "app/components/chat_box.h"
#include "app/components/chat_messages_list.h"
#include "app/components/chat_sidebar.h"
#include "app/components/typing_message.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "bench_support.h"
#include "host/crypto/secure_random.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"

#include <QAbstractTextDocumentLayout>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QPainter>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

constexpr int textWidth = 700;
constexpr int visibleHeight = 800;
// At 60 frames a second and one UTF-16 unit every 5 ms, a frame reveals
// three or four units.
constexpr int unitsPerFrame = 4;

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// A reply of exactly `length` characters: headings, paragraphs with nested
// emphasis and links, lists, one table and three code blocks.
QString sampleReply(int length)
{
    QString text;
    int section = 0;
    int codeBlocks = 0;
    bool table = false;
    while (text.size() < length) {
        ++section;
        text += QStringLiteral("## Section %1\n\n").arg(section);
        text += QStringLiteral("This is *emphasis with **nested strong** inside* and a [link](https://example.org/%1) "
                               "with `inline code`, followed by more words to make the paragraph wrap over several "
                               "lines of the bubble at its usual width.\n\n")
                    .arg(section);
        text += QStringLiteral("- first point with **bold**\n- second point\n  - nested point with _emphasis_\n"
                               "- third point\n\n");
        text += QStringLiteral("1. one\n2. two\n3. three\n\n");
        const double share = double(text.size()) / length;
        if (codeBlocks < 3 && share > 0.2 * (codeBlocks + 1)) {
            ++codeBlocks;
            text += QStringLiteral("```cpp\n");
            for (int line = 0; line < 12; ++line) {
                text += QStringLiteral("int value%1 = compute(%1, \"text\"); // step %1\n").arg(line);
            }
            text += QStringLiteral("```\n\n");
        }
        if (!table && share > 0.7) {
            table = true;
            text += QStringLiteral("| Name | Value | Note |\n|------|------:|:----:|\n");
            for (int row = 0; row < 8; ++row) {
                text += QStringLiteral("| item %1 | %2 | *ok* |\n").arg(row).arg(row * 17);
            }
            text += QStringLiteral("\n");
        }
        text += QStringLiteral("> A quoted remark in section %1.\n\n").arg(section);
    }
    return text.left(length);
}

// Paints the bottom `visibleHeight` pixels of the text, as the list shows
// the growing end of a reply.
void paintEnd(BubbleText &view, QImage &canvas, int height)
{
    view.resize(textWidth, std::max(1, height));
    canvas.fill(Qt::white);
    const int top = std::max(0, height - visibleHeight);
    view.render(&canvas, QPoint(), QRegion(0, top, textWidth, visibleHeight));
}

double renderIncremental(BubbleText &view, QImage &canvas, const QString &source)
{
    QElapsedTimer timer;
    timer.start();
    view.setMarkdownSource(source);
    const QSize size = view.sizeFor(textWidth);
    paintEnd(view, canvas, size.height());
    return msSince(timer);
}

double renderNaive(BubbleText &view, QImage &canvas, const QString &source)
{
    QElapsedTimer timer;
    timer.start();
    view.document()->setMarkdown(source, MarkdownRenderer::features);
    view.document()->setTextWidth(textWidth);
    const int height = static_cast<int>(view.document()->documentLayout()->documentSize().height());
    paintEnd(view, canvas, height);
    return msSince(timer);
}

void typingFigures()
{
    const QString cursor = QString(QChar(TypingMessage::cursor));
    const QString reply = sampleReply(20000);
    QImage canvas(textWidth, visibleHeight, QImage::Format_ARGB32_Premultiplied);

    BubbleText incremental;
    std::vector<double> frames;
    std::vector<double> endFrames;
    QElapsedTimer whole;
    whole.start();
    for (qsizetype length = unitsPerFrame; length < reply.size() + unitsPerFrame; length += unitsPerFrame) {
        const qsizetype shown = std::min(length, reply.size());
        const double ms = renderIncremental(incremental, canvas, reply.left(shown) + cursor);
        frames.push_back(ms);
        if (shown > reply.size() - 1000) {
            endFrames.push_back(ms);
        }
    }
    const double total = msSince(whole);

    BubbleText naive;
    std::vector<double> naiveEnd;
    for (qsizetype shown = reply.size() - 1000; shown < reply.size(); shown += 20) {
        naiveEnd.push_back(renderNaive(naive, canvas, reply.left(shown) + cursor));
    }
    std::vector<double> naiveQuarter;
    for (qsizetype shown = reply.size() / 4; shown < reply.size() / 4 + 200; shown += 20) {
        naiveQuarter.push_back(renderNaive(naive, canvas, reply.left(shown) + cursor));
    }

    const double worst = *std::max_element(frames.begin(), frames.end());
    const double endMedian = median(endFrames);
    const double naiveMedian = median(naiveEnd);
    std::printf("Typing a %lld-character Markdown reply (%d units per frame, %zu frames, text %d px wide):\n",
                static_cast<long long>(reply.size()), unitsPerFrame, frames.size(), textWidth);
    std::printf("  block-wise, frame at the end:  median %.2f ms (target < 4 ms)\n", endMedian);
    std::printf("  block-wise, worst frame:       %.2f ms (target < 16 ms)\n", worst);
    std::printf("  block-wise, whole run:         %.0f ms of work, median frame %.2f ms\n", total, median(frames));
    std::printf("  naive full render at a quarter: median %.2f ms\n", median(naiveQuarter));
    std::printf("  naive full render at the end:  median %.2f ms\n", naiveMedian);
    std::printf("  naive / block-wise at the end: %.1fx (target >= 10x)\n", naiveMedian / endMedian);

    // A reply of 1 MB: the frame cost near its end.
    QString big;
    while (big.size() < (1 << 20)) {
        big += reply;
    }
    big = big.left(1 << 20);
    BubbleText large;
    QElapsedTimer first;
    first.start();
    large.setMarkdownSource(big.left(big.size() - 400));
    large.sizeFor(textWidth);
    const double firstMs = msSince(first);
    std::vector<double> bigFrames;
    for (qsizetype shown = big.size() - 400 + unitsPerFrame; shown <= big.size(); shown += unitsPerFrame) {
        bigFrames.push_back(renderIncremental(large, canvas, big.left(shown) + cursor));
    }
    std::printf("Typing near the end of a 1 MB reply: median frame %.2f ms, worst %.2f ms "
                "(the first full render of the 1 MB took %.0f ms)\n",
                median(bigFrames), *std::max_element(bigFrames.begin(), bigFrames.end()), firstMs);
}

QByteArray conversationFile(const QByteArray &key, const Chat &chat)
{
    const std::string plaintext = compactJson(chat.toJson());
    const QByteArray iv = secureRandomBytes(16);
    const QByteArray cipher = AesCipher::encrypt(key, iv, QByteArray::fromStdString(plaintext));
    return "{\"iv\":\"" + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\"" + cipher.toBase64() + "\"}";
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

void listFigures(const QString &chats, const QByteArray &key)
{
    Chat chat(randomUuidV4(), {}, QStringLiteral("A long conversation"));
    const QString markdown = sampleReply(1200);
    for (int m = 0; m < 1000; ++m) {
        const bool reply = m % 3 == 2;
        chat.messages.append(std::make_shared<ChatMessage>(
            reply ? QStringLiteral("model") : QStringLiteral("user"),
            reply ? markdown : QStringLiteral("Question %1: how does this part of the program work, and why?").arg(m)));
    }
    if (!writeFile(chats + QStringLiteral("/long.chat"), conversationFile(key, chat))) {
        std::fprintf(stderr, "cannot write the conversation\n");
        return;
    }
    if (!runTask(chatHistory.ensureInitialized()).ok()) {
        std::fprintf(stderr, "cannot load the conversation\n");
        return;
    }
    const QString id = chatHistory.chats().first()->id;

    QWidget window;
    window.resize(900, 700);
    auto *box = new ChatBox(chatHistory, appSettings, apiService, &window);
    box->resize(window.size());
    window.show();
    std::vector<double> runs;
    for (int run = 0; run < 7; ++run) {
        runTask(chatHistory.selectChat(QString()));
        QCoreApplication::processEvents();
        QElapsedTimer timer;
        timer.start();
        runTask(chatHistory.selectChat(id));
        window.repaint();
        runs.push_back(msSince(timer));
    }
    std::printf("Showing a conversation of 1,000 messages (a third Markdown replies) to first paint: "
                "median %.1f ms, first %.1f ms (target < 100 ms)\n",
                median(runs), runs.front());
}

void sidebarFigures(const QString &chats, const QByteArray &key)
{
    constexpr int count = 10000;
    for (int i = 0; i < count; ++i) {
        Chat chat(randomUuidV4(), {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("hello"))},
                  QStringLiteral("Conversation number %1").arg(i));
        if (!writeFile(QStringLiteral("%1/c%2.chat").arg(chats).arg(i), conversationFile(key, chat))) {
            std::fprintf(stderr, "cannot write the conversations\n");
            return;
        }
    }
    if (!runTask(chatHistory.ensureInitialized()).ok() || chatHistory.chats().size() < count) {
        std::fprintf(stderr, "cannot load the conversations\n");
        return;
    }

    // The time from the store's first notification of a change to the end
    // of the sidebar's handling of its last one.
    QElapsedTimer clock;
    bool started = false;
    const auto start = [&] {
        if (!started) {
            started = true;
            clock.start();
        }
    };
    QObject context;
    QObject::connect(&chatHistory, &ChatHistory::chatInserted, &context, start);
    QObject::connect(&chatHistory, &ChatHistory::chatRemoved, &context, start);
    QObject::connect(&chatHistory, &ChatHistory::chatMoved, &context, start);
    QObject::connect(&chatHistory, &ChatHistory::chatUpdated, &context, start);
    QObject::connect(&chatHistory, &ChatHistory::currentChatChanged, &context, start);
    QObject::connect(&chatHistory, &ChatHistory::changed, &context, start);

    ChatSidebar sidebar(chatHistory);
    sidebar.resize(ChatSidebar::expandedWidth, 700);
    sidebar.show();
    QCoreApplication::processEvents();

    std::vector<double> handled;
    QObject::connect(&chatHistory, &ChatHistory::changed, &context, [&] { handled.push_back(msSince(clock)); });

    std::vector<double> renames;
    std::vector<double> renamePaints;
    std::vector<double> moves;
    std::vector<double> movePaints;
    for (int run = 0; run < 15; ++run) {
        const QList<ChatPtr> all = chatHistory.chats();
        started = false;
        runTask(chatHistory.setTitle(all.at(run + 1)->id, QStringLiteral("Renamed %1").arg(run)));
        renames.push_back(handled.back());
        QElapsedTimer paint;
        paint.start();
        QCoreApplication::processEvents();
        sidebar.chatList()->viewport()->repaint();
        renamePaints.push_back(msSince(paint));

        // A message recorded in an old conversation moves it to the top.
        runTask(chatHistory.selectChat(all.at(count - 1 - run)->id));
        started = false;
        runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("again"))));
        moves.push_back(handled.back());
        paint.restart();
        QCoreApplication::processEvents();
        sidebar.chatList()->viewport()->repaint();
        movePaints.push_back(msSince(paint));
    }
    std::printf("Sidebar with %d conversations, one conversation changed (target < 2 ms):\n", count);
    std::printf("  renamed:             update median %.3f ms, worst %.3f ms; repaint median %.2f ms\n",
                median(renames), *std::max_element(renames.begin(), renames.end()), median(renamePaints));
    std::printf("  moved to the top:    update median %.3f ms, worst %.3f ms; repaint median %.2f ms\n",
                median(moves), *std::max_element(moves.begin(), moves.end()), median(movePaints));
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QTemporaryDir root;
    Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(root.path()));
    Facility<PreferenceStore>::install<FakePreferenceStore>();
    const QByteArray key = secureRandomBytes(32);
    auto *store = Facility<SecureStore>::install<FakeSecureStore>();
    store->entries.insert(QStringLiteral("chat_encryption_key"),
                          QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding)));

    typingFigures();

    const QString chats = root.path() + QStringLiteral("/Documents/chats");
    QDir().mkpath(chats);
    listFigures(chats, key);

    QDir(chats).removeRecursively();
    QDir().mkpath(chats);
    sidebarFigures(chats, key);
    return 0;
}
