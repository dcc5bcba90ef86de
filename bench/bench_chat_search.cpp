// Searching every conversation from the sidebar: 10,000 stored conversations
// of 50 messages each (the store's load of them, as at start-up), and
// queries typed into "Search chats" one key at a time. Each key press is
// measured from the moment it reaches the field (which then sends
// textEdited) to the list updated: the search model's last row or layout
// change and the list showing it, which all happen before the press
// returns. Keys that leave the query's words as they were (a blank) update
// nothing and are left out.
//
// Two ways of matching are weighed: the index (the distinct folded words of
// all conversations, each with the conversations that hold it; a
// conversation dropped when it changes) and folding every conversation
// again on every key; their results are checked to be the same. The first
// key is measured twice: with the index built in the background after
// start-up (as the sidebar does), and building it itself (as before there
// was a background build). The index's size is set against the folded text
// it stands for, and what the conversations keep of their text once the
// build has packed it is printed. Run it from an optimised build; the
// first argument gives another number of conversations.
#include "app/components/chat_search_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "app/models/search_text.h"
#include "bench_support.h"
#include "host/crypto/secure_random.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <vector>

namespace {

constexpr int messagesEach = 50;
constexpr double targetMs = 16.0;
constexpr double targetP95Ms = 4.0;

// What is typed, each query after the field was emptied: words every
// conversation holds (every row stays), accents folded, a title number
// (a few rows), and words none holds (no row stays).
const char *const queries[] = {"faster",         "unicode store",  "conversation 99",
                               "answer 42 code", "zebra crossing", "cafe"};

double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

double percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const auto at = size_t(std::ceil(share * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

void press(QWidget *widget, Qt::Key key, const QString &text)
{
    QKeyEvent down(QEvent::KeyPress, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &down);
    QKeyEvent up(QEvent::KeyRelease, key, Qt::NoModifier, text);
    QCoreApplication::sendEvent(widget, &up);
}

Qt::Key keyOf(QChar c)
{
    if (c == QLatin1Char(' ')) {
        return Qt::Key_Space;
    }
    if (c.isDigit()) {
        return Qt::Key(Qt::Key_0 + c.digitValue());
    }
    return Qt::Key(Qt::Key_A + (c.toLower().unicode() - 'a'));
}

struct Series
{
    std::vector<double> toRows;  // key press to the search model's last change
    std::vector<double> handled; // key press to the press handled (list updated)
    std::vector<double> cpu;     // processor time of the handled press
    double firstKey = 0;         // the very first key of the run
};

// Types every query once, a key at a time, emptying the field before each.
Series typeQueries(ChatSidebar &sidebar)
{
    QLineEdit *field = sidebar.searchField();
    ChatSearchModel *model = sidebar.searchModel();
    QElapsedTimer clock;
    double lastChange = -1;
    QObject context;
    const auto changed = [&] { lastChange = double(clock.nsecsElapsed()) / 1e6; };
    QObject::connect(model, &QAbstractItemModel::rowsInserted, &context, changed);
    QObject::connect(model, &QAbstractItemModel::rowsRemoved, &context, changed);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, &context, changed);
    QObject::connect(model, &QAbstractItemModel::modelReset, &context, changed);

    Series series;
    bool first = true;
    for (const char *query : queries) {
        field->clear();
        QCoreApplication::processEvents();
        const QString text = QString::fromLatin1(query);
        QStringList words;
        for (const QChar c : text) {
            lastChange = -1;
            const double cpu = threadCpuMs();
            clock.start();
            press(field, keyOf(c), QString(c));
            const double handled = double(clock.nsecsElapsed()) / 1e6;
            const double cpuUsed = threadCpuMs() - cpu;
            // The list's own layout and paint on the next turn.
            QCoreApplication::processEvents();
            if (first) {
                series.firstKey = handled;
                first = false;
                continue;
            }
            if (model->words() == words) {
                continue;
            }
            words = model->words();
            // A change that lands before the view takes the search model
            // (the first key) shows when the press is handled.
            series.toRows.push_back(lastChange >= 0 ? lastChange : handled);
            series.handled.push_back(handled);
            series.cpu.push_back(cpuUsed);
        }
    }
    field->clear();
    QCoreApplication::processEvents();
    return series;
}

void report(const char *way, const Series &series, qsizetype indexBytes)
{
    const double medianHandled = median(series.handled);
    std::printf("%s, %zu key presses: key to rows changed median %.2f ms, p95 %.2f ms; key to list updated "
                "median %.2f ms, p95 %.2f ms, worst %.2f ms; processor median %.2f ms; first key %.2f ms; index "
                "%lld bytes\n",
                way, series.handled.size(), median(series.toRows), percentile(series.toRows, 0.95), medianHandled,
                percentile(series.handled, 0.95), *std::max_element(series.handled.begin(), series.handled.end()),
                median(series.cpu), series.firstKey, static_cast<long long>(indexBytes));
    const QByteArray name = QByteArray("search key to list updated, ") + way;
    const double p95 = percentile(series.handled, 0.95);
    printFigureLine((name + " (median)").constData(), medianHandled, "ms");
    printFigureLine((name + " (p95)").constData(), p95, "ms", "under 4 ms", p95 < targetP95Ms);
}

// The folded text the index stands for: every conversation's title and
// messages folded, one line break after each part.
qsizetype foldedBytes(const QList<ChatPtr> &chats)
{
    qsizetype bytes = 0;
    QByteArray folded;
    for (const ChatPtr &chat : chats) {
        folded.clear();
        SearchText::appendFoldedUtf8(chat->title.toUtf8(), folded);
        folded.append('\n');
        chat->forEachMessageText([&](QByteArrayView utf8) {
            SearchText::appendFoldedUtf8(utf8, folded);
            folded.append('\n');
        });
        bytes += folded.size();
    }
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int conversations = argc > 1 ? QByteArray(argv[1]).toInt() : 10000;
    QTemporaryDir root;
    Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(root.path()));
    Facility<PreferenceStore>::install<FakePreferenceStore>();
    const QByteArray key = secureRandomBytes(32);
    auto *store = Facility<SecureStore>::install<FakeSecureStore>();
    store->entries.insert(QStringLiteral("chat_encryption_key"),
                          QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding)));

    const QString chats = root.path() + QStringLiteral("/Documents/chats");
    QDir().mkpath(chats);
    const qint64 bytes = writeSampleConversations(chats, key, conversations, messagesEach);
    if (bytes < 0 || !runTask(chatHistory.ensureInitialized()).ok() || chatHistory.chats().size() != conversations) {
        std::fprintf(stderr, "cannot write or load the conversations\n");
        return 1;
    }
    std::printf("%d conversations of %d messages, %.1f MB of files\n", conversations, messagesEach,
                double(bytes) / 1e6);

    ChatSidebar sidebar(chatHistory);
    sidebar.resize(ChatSidebar::expandedWidth, 700);
    sidebar.show();
    QCoreApplication::processEvents();
    ChatSearch &search = sidebar.searchModel()->search();

    // The sidebar's first paint started the background build.
    QElapsedTimer building;
    building.start();
    while (search.isBuildingIndex() || search.indexedChats() == 0) {
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 50);
    }
    const double buildMs = double(building.nsecsElapsed()) / 1e6;
    const Series afterBuild = typeQueries(sidebar);
    const Series indexed = typeQueries(sidebar);
    const qsizetype indexBytes = search.indexBytes();

    // The index finds what folding every conversation finds, in the same
    // order, for every query and each prefix of it typed.
    for (const char *typed : queries) {
        const QString text = QString::fromLatin1(typed);
        for (qsizetype length = 1; length <= text.size(); ++length) {
            const ChatSearch::Query query(QStringView(text).first(length));
            QList<const Chat *> byIndex;
            QList<const Chat *> byFolding;
            ChatSearch folding(chatHistory);
            folding.setIndexed(false);
            for (const ChatPtr &chat : chatHistory.chats()) {
                if (search.matches(chat, query)) {
                    byIndex << chat.get();
                }
                if (folding.matches(chat, query)) {
                    byFolding << chat.get();
                }
            }
            if (byIndex != byFolding) {
                std::fprintf(stderr, "the index and folding differ for \"%s\": %lld against %lld conversations\n",
                             qPrintable(query.words().join(QLatin1Char(' '))), static_cast<long long>(byIndex.size()),
                             static_cast<long long>(byFolding.size()));
                return 1;
            }
        }
    }
    std::printf("the index finds what folding finds, for every prefix of every query\n");
    // What the conversations keep of their texts, packed by the build.
    qsizetype kept = 0;
    qsizetype packed = 0;
    for (const ChatPtr &chat : chatHistory.chats()) {
        kept += chat->keptTextBytes();
        packed += chat->isTextPacked() ? 1 : 0;
    }
    std::printf("conversations' kept message text: %.1f MB, %lld of %d packed\n", double(kept) / 1e6,
                static_cast<long long>(packed), conversations);

    // As before: the index made by the first key of the first search.
    search.setIndexed(false);
    search.setIndexed(true);
    const Series firstBuilds = typeQueries(sidebar);
    // Folding every conversation on every key, the second run counted.
    search.setIndexed(false);
    typeQueries(sidebar);
    const Series folding = typeQueries(sidebar);

    report("folding every conversation on every key", folding, 0);
    report("indexed", indexed, indexBytes);
    const QByteArray count = QByteArray::number(conversations);
    std::printf("background build of the index after the first paint: %.2f ms of the event loop\n", buildMs);
    printFigureLine(("search, first key at " + count + " (index built by that key, before)").constData(),
                    firstBuilds.firstKey, "ms");
    printFigureLine(("search, first key at " + count + " (index built in the background)").constData(),
                    afterBuild.firstKey, "ms", "under 16 ms", afterBuild.firstKey < targetMs);
    const qsizetype folded = foldedBytes(chatHistory.chats());
    printFigureLine(("search, folded text of " + count + " conversations").constData(), double(folded) / 1e6, "MB");
    printFigureLine(("search index of " + count + " conversations").constData(), double(indexBytes) / 1e6, "MB");
    const double ratio = double(indexBytes) / double(folded);
    printFigureLine("search index against the folded text it holds", ratio, "times", "at most 1 time", ratio <= 1.0);
    return 0;
}
