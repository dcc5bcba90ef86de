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
#include "app/models/conversation_flow.h"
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
#include <QTextBrowser>
#include <QTemporaryDir>

#include <algorithm>
#include <utility>
#include <ctime>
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

// Processor time of this thread: steadier than wall time on a machine
// shared with other work.
double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// Wall and processor milliseconds of one piece of work.
struct Cost
{
    double wall;
    double cpu;
};

template<class Work>
Cost measure(Work &&work)
{
    QElapsedTimer timer;
    const double cpu = threadCpuMs();
    timer.start();
    work();
    return Cost{msSince(timer), threadCpuMs() - cpu};
}

std::vector<double> walls(const std::vector<Cost> &costs)
{
    std::vector<double> values;
    for (const Cost &cost : costs) {
        values.push_back(cost.wall);
    }
    return values;
}

std::vector<double> cpus(const std::vector<Cost> &costs)
{
    std::vector<double> values;
    for (const Cost &cost : costs) {
        values.push_back(cost.cpu);
    }
    return values;
}

double worst(const std::vector<double> &values)
{
    return *std::max_element(values.begin(), values.end());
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

Cost renderIncremental(BubbleText &view, QImage &canvas, const QString &text, const QString &suffix)
{
    return measure([&] {
        view.setMarkdownSource(text, suffix, false);
        const QSize size = view.sizeFor(textWidth);
        paintEnd(view, canvas, size.height());
    });
}

// What re-rendering everything costs: parse the whole revealed text into a
// new document, lay it out in the same kind of view and paint its end.
Cost renderNaive(QTextBrowser &view, QImage &canvas, const QString &source)
{
    return measure([&] {
        auto *document = new InertTextDocument(&view);
        document->setUndoRedoEnabled(false);
        document->setDocumentMargin(0);
        document->setMarkdown(source, MarkdownRenderer::features);
        // The view deletes the document it replaces (a child of its own).
        view.setDocument(document);
        document->setTextWidth(textWidth);
        const int height = static_cast<int>(document->documentLayout()->documentSize().height());
        view.resize(textWidth, std::max(1, height));
        canvas.fill(Qt::white);
        const int top = std::max(0, height - visibleHeight);
        view.render(&canvas, QPoint(), QRegion(0, top, textWidth, visibleHeight));
    });
}

// A view set up as the bubble's text view is, for the naive render.
void setUpNaiveView(QTextBrowser &view)
{
    view.setFrameShape(QFrame::NoFrame);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setLineWrapMode(QTextEdit::FixedPixelWidth);
    view.setLineWrapColumnOrWidth(textWidth);
}

void typingFigures()
{
    const QString cursor = QString(QChar(TypingMessage::cursor));
    const QString reply = sampleReply(20000);
    QImage canvas(textWidth, visibleHeight, QImage::Format_ARGB32_Premultiplied);

    BubbleText incremental;
    std::vector<Cost> frames;
    std::vector<Cost> endFrames;
    for (qsizetype length = unitsPerFrame; length < reply.size() + unitsPerFrame; length += unitsPerFrame) {
        const qsizetype shown = std::min(length, reply.size());
        const Cost cost = renderIncremental(incremental, canvas, reply.left(shown), cursor);
        frames.push_back(cost);
        if (shown > reply.size() - 1000) {
            endFrames.push_back(cost);
        }
    }
    double totalCpu = 0;
    for (const Cost &cost : frames) {
        totalCpu += cost.cpu;
    }

    QTextBrowser naive;
    setUpNaiveView(naive);
    std::vector<Cost> naiveEnd;
    for (qsizetype shown = reply.size() - 1000; shown < reply.size(); shown += 20) {
        naiveEnd.push_back(renderNaive(naive, canvas, reply.left(shown) + cursor));
    }
    std::vector<Cost> naiveQuarter;
    for (qsizetype shown = reply.size() / 4; shown < reply.size() / 4 + 200; shown += 20) {
        naiveQuarter.push_back(renderNaive(naive, canvas, reply.left(shown) + cursor));
    }

    const double endMedian = median(cpus(endFrames));
    const double naiveMedian = median(cpus(naiveEnd));
    std::printf("Typing a %lld-character Markdown reply (%d units per frame, %zu frames, text %d px wide);\n"
                "processor time of the UI thread, wall time in brackets:\n",
                static_cast<long long>(reply.size()), unitsPerFrame, frames.size(), textWidth);
    std::printf("  block-wise, frame at the end:   median %.2f ms [%.2f] (target < 4 ms)\n", endMedian,
                median(walls(endFrames)));
    std::printf("  block-wise, worst frame:        %.2f ms [%.2f] (target < 16 ms)\n", worst(cpus(frames)),
                worst(walls(frames)));
    std::printf("  block-wise, whole run:          %.0f ms, median frame %.2f ms\n", totalCpu, median(cpus(frames)));
    {
        // Where the slowest frames fall, to tell a block's end from noise.
        std::vector<std::size_t> order(frames.size());
        for (std::size_t i = 0; i < order.size(); ++i) {
            order[i] = i;
        }
        std::partial_sort(order.begin(), order.begin() + 5, order.end(),
                          [&](std::size_t a, std::size_t b) { return frames[a].cpu > frames[b].cpu; });
        std::printf("  slowest frames (characters shown: ms):");
        for (int i = 0; i < 5; ++i) {
            std::printf(" %zu: %.2f", std::min<std::size_t>((order[i] + 1) * unitsPerFrame, reply.size()),
                        frames[order[i]].cpu);
        }
        std::printf("\n");
    }
    // The parts of a frame at the end: render, measure, paint.
    {
        BubbleText parts;
        parts.setMarkdownSource(reply.left(reply.size() - 1000), cursor, false);
        parts.sizeFor(textWidth);
        std::vector<double> render, size, paint;
        for (qsizetype shown = reply.size() - 1000 + unitsPerFrame; shown <= reply.size(); shown += unitsPerFrame) {
            const QString text = reply.left(shown);
            render.push_back(measure([&] { parts.setMarkdownSource(text, cursor, false); }).cpu);
            QSize measured;
            size.push_back(measure([&] { measured = parts.sizeFor(textWidth); }).cpu);
            paint.push_back(measure([&] { paintEnd(parts, canvas, measured.height()); }).cpu);
        }
        std::printf("  parts of a frame at the end:    render and lay out %.2f ms, measure %.2f ms, paint %.2f ms\n",
                    median(render), median(size), median(paint));
    }
    std::printf("  naive full render at a quarter: median %.2f ms [%.2f]\n", median(cpus(naiveQuarter)),
                median(walls(naiveQuarter)));
    std::printf("  naive full render at the end:   median %.2f ms [%.2f]\n", naiveMedian, median(walls(naiveEnd)));
    std::printf("  naive / block-wise at the end:  %.1fx (target >= 10x)\n", naiveMedian / endMedian);
    printFigureLine("typing a 20,000-character reply: frame at the end (CPU, median)", endMedian, "ms", "under 4 ms",
                    endMedian < 4.0);
    printFigureLine("typing a 20,000-character reply: worst frame (CPU)", worst(cpus(frames)), "ms", "under 16 ms",
                    worst(cpus(frames)) < 16.0);
    printFigureLine("typing: naive full render against block-wise at the end", naiveMedian / endMedian, "times",
                    "at least 10 times", naiveMedian / endMedian >= 10.0);

    // A reply of 1 MB: the frame cost near its end.
    QString big;
    while (big.size() < (1 << 20)) {
        big += reply;
    }
    big = big.left(1 << 20);
    BubbleText large;
    const Cost first = measure([&] {
        large.setMarkdownSource(big.left(big.size() - 400), cursor, false);
        large.sizeFor(textWidth);
    });
    std::vector<Cost> bigFrames;
    for (qsizetype shown = big.size() - 400 + unitsPerFrame; shown <= big.size(); shown += unitsPerFrame) {
        bigFrames.push_back(renderIncremental(large, canvas, big.left(shown), cursor));
    }
    std::printf("Typing near the end of a 1 MB reply: median frame %.2f ms [%.2f], worst %.2f ms [%.2f]\n"
                "  (rendering the first 1 MB at once: %.0f ms [%.0f])\n",
                median(cpus(bigFrames)), median(walls(bigFrames)), worst(cpus(bigFrames)), worst(walls(bigFrames)),
                first.cpu, first.wall);
    printFigureLine("typing near the end of a 1 MB reply: frame (CPU, median)", median(cpus(bigFrames)), "ms");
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

// Shows a conversation of `messages` messages, or of at least `bytes` of
// JSON when that is more, from its selection in the store to the first
// paint: the first time (its messages still as read from the file) and
// again. Returns the cost of the first time and the median.
std::pair<Cost, double> showConversation(const QString &chats, const QByteArray &key, int messages, qsizetype bytes)
{
    Chat chat(randomUuidV4(), {}, QStringLiteral("A long conversation"));
    const QString markdown = sampleReply(1200);
    const QString question = QStringLiteral("Question %1: how does this part of the program work, and why?");
    qsizetype json = 0;
    for (int m = 0; m < messages || json < bytes; ++m) {
        const bool reply = m % 3 == 2;
        chat.messages().append(std::make_shared<ChatMessage>(reply ? QStringLiteral("model") : QStringLiteral("user"),
                                                             reply ? markdown : question.arg(m)));
        json += (reply ? markdown.size() : question.size()) + 30;
    }
    QDir(chats).removeRecursively();
    QDir().mkpath(chats);
    if (!writeFile(chats + QStringLiteral("/long.chat"), conversationFile(key, chat))
        || !runTask(chatHistory.ensureInitialized()).ok()) {
        std::fprintf(stderr, "cannot write or load the conversation\n");
        return {};
    }
    const QString id = chatHistory.chats().first()->id;
    runTask(chatHistory.selectChat(QString()));

    ConversationFlow flow(chatHistory, appSettings, apiService);
    QWidget window;
    window.resize(900, 700);
    auto *box = new ChatBox(chatHistory, flow, &window);
    box->resize(window.size());
    window.show();
    QCoreApplication::processEvents();
    std::vector<Cost> runs;
    for (int run = 0; run < 7; ++run) {
        runTask(chatHistory.selectChat(QString()));
        QCoreApplication::processEvents();
        runs.push_back(measure([&] {
            runTask(chatHistory.selectChat(id));
            window.repaint();
        }));
    }
    return {runs.front(), median(cpus(runs))};
}

void listFigures(const QString &chats, const QByteArray &key)
{
    const auto [first, again] = showConversation(chats, key, 1000, 0);
    std::printf("Showing a conversation of 1,000 messages (a third Markdown replies), selection to first paint:\n"
                "  median %.1f ms, first %.1f ms [%.1f] (target < 100 ms)\n",
                again, first.cpu, first.wall);
    printFigureLine("showing a conversation of 1,000 messages (CPU, median)", again, "ms", "under 100 ms",
                    again < 100.0);
    const auto [bigFirst, bigAgain] = showConversation(chats, key, 0, qsizetype(10) * 1000 * 1000);
    std::printf("Showing a conversation of 10 MB, selection to first paint: first %.1f ms [%.1f], again %.1f ms "
                "(target < 50 ms)\n",
                bigFirst.cpu, bigFirst.wall, bigAgain);
    printFigureLine("opening a conversation of 10 MB: its last messages shown (wall, first time)", bigFirst.wall, "ms",
                    "under 50 ms", bigFirst.wall < 50.0);
    printFigureLine("opening a conversation of 10 MB again (CPU, median)", bigAgain, "ms");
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

    // From the store's first notification of a change to the end of the
    // sidebar's handling of its last one.
    QElapsedTimer clock;
    double cpuStart = 0;
    bool started = false;
    const auto start = [&] {
        if (!started) {
            started = true;
            cpuStart = threadCpuMs();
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

    Cost handled{};
    QObject::connect(&chatHistory, &ChatHistory::changed, &context,
                     [&] { handled = Cost{msSince(clock), threadCpuMs() - cpuStart}; });

    // The update itself, then what the list does on the next turn of the
    // event loop (its delayed layout) and the repaint of what is in view.
    std::vector<Cost> renames, renameLayouts, renamePaints, moves, moveLayouts, movePaints;
    const auto settle = [&](std::vector<Cost> &layouts, std::vector<Cost> &paints) {
        layouts.push_back(measure([] { QCoreApplication::processEvents(); }));
        paints.push_back(measure([&] { sidebar.chatList()->viewport()->repaint(); }));
    };
    for (int run = 0; run < 15; ++run) {
        const QList<ChatPtr> all = chatHistory.chats();
        started = false;
        runTask(chatHistory.setTitle(all.at(run + 1)->id, QStringLiteral("Renamed %1").arg(run)));
        renames.push_back(handled);
        settle(renameLayouts, renamePaints);

        // A message recorded in an old conversation moves it to the top.
        runTask(chatHistory.selectChat(all.at(count - 1 - run)->id));
        QCoreApplication::processEvents();
        started = false;
        runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("again"))));
        moves.push_back(handled);
        settle(moveLayouts, movePaints);
    }
    std::printf("Sidebar with %d conversations, one conversation changed (target < 2 ms), medians:\n", count);
    std::printf("  renamed:          update %.3f ms [%.3f], next event-loop turn %.2f ms [%.2f], repaint %.2f ms [%.2f]\n",
                median(cpus(renames)), median(walls(renames)), median(cpus(renameLayouts)),
                median(walls(renameLayouts)), median(cpus(renamePaints)), median(walls(renamePaints)));
    std::printf("  moved to the top: update %.3f ms [%.3f], next event-loop turn %.2f ms [%.2f], repaint %.2f ms [%.2f]\n",
                median(cpus(moves)), median(walls(moves)), median(cpus(moveLayouts)), median(walls(moveLayouts)),
                median(cpus(movePaints)), median(walls(movePaints)));
    printFigureLine("sidebar of 10,000: one conversation renamed (CPU, median)", median(cpus(renames)), "ms",
                    "under 2 ms", median(cpus(renames)) < 2.0);
    printFigureLine("sidebar of 10,000: one conversation moved to the top (CPU, median)", median(cpus(moves)), "ms",
                    "under 2 ms", median(cpus(moves)) < 2.0);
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
