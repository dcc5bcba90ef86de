// Conversation search: how text folds, which conversations a query finds,
// the snippet of a found conversation, and that the index of folded words
// follows the store (a changed, renamed, deleted or reloaded conversation
// is matched as it is now), also for conversations read from their files;
// that the index and the folding of code points keep to their memory
// whatever the text, and that what lies past the index's caps is found
// all the same.

#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "app/models/search_text.h"
#include "support/chat_search_test_access.h"
#include "support/conversation_store_test.h"
#include "support/task_runner.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <algorithm>
#include <memory>

namespace {

ChatPtr chatOf(const QString &title, const QStringList &texts)
{
    QList<ChatMessagePtr> messages;
    for (const QString &text : texts) {
        messages.append(std::make_shared<ChatMessage>(MessageRole::user, text));
    }
    return std::make_shared<Chat>(QStringLiteral("chat-id"), messages, title);
}

// Text whose folded form is many times longer than itself, or that holds
// every code point of Unicode once.
QString hostileText(const QString &kind)
{
    // An answer as large as the service may give: 8 MiB of UTF-8.
    constexpr qsizetype answerBytes = qsizetype(8) * 1024 * 1024;
    if (kind == QLatin1String("U+FDFA")) {
        return QString(answerBytes / 3, QChar(0xFDFA));
    }
    if (kind == QLatin1String("U+3316")) {
        return QString(answerBytes / 3, QChar(0x3316));
    }
    QList<char32_t> all;
    for (char32_t codePoint = 1; codePoint <= 0x10FFFF; ++codePoint) {
        if (codePoint < 0xD800 || codePoint > 0xDFFF) {
            all.append(codePoint);
        }
    }
    return QString::fromUcs4(all.constData(), all.size());
}

void hostileTexts()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("U+FDFA repeated") << "U+FDFA";
    QTest::newRow("U+3316 repeated") << "U+3316";
    QTest::newRow("every code point once") << "every";
}

} // namespace

using Span = SearchText::Span;
Q_DECLARE_METATYPE(QList<Span>)

class TestChatSearch : public ConversationStoreTest
{
    Q_OBJECT

    // A conversation of the store with the title and messages; it is the
    // newest and selected.
    ChatPtr _record(const QString &title, const QStringList &texts)
    {
        if (!runTask(chatHistory.selectChat(QString())).ok()) {
            return nullptr;
        }
        for (const QString &text : texts) {
            if (!runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::user, text))).ok()) {
                return nullptr;
            }
        }
        const ChatPtr chat = chatHistory.currentChat();
        if (chat && !runTask(chatHistory.setTitle(chat->id, title)).ok()) {
            return nullptr;
        }
        _nextMillisecond();
        return chat;
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_startStore());
    }

    void fold_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("folded");
        QTest::newRow("upper case") << "HeLLo"
                                    << "hello";
        QTest::newRow("accent") << "Café"
                                << "cafe";
        QTest::newRow("accented capitals") << "ÉCOLE ÀÇÊ"
                                           << "ecole ace";
        QTest::newRow("decomposed accent") << "Cafe\u0301"
                                           << "cafe";
        QTest::newRow("ligature") << "ﬁnance"
                                  << "finance";
        QTest::newRow("full-width digits") << "１２３"
                                           << "123";
        QTest::newRow("dotted capital I") << "İstanbul"
                                          << "istanbul";
        QTest::newRow("Cyrillic") << "ПРИВЕТ Ёж"
                                  << "привет еж";
        QTest::newRow("emoji stays") << "A 😀 b"
                                     << "a 😀 b";
        QTest::newRow("punctuation stays") << "C:\\path \"x\""
                                           << "c:\\path \"x\"";
    }

    void fold()
    {
        QFETCH(QString, text);
        QFETCH(QString, folded);
        QCOMPARE(SearchText::fold(text), folded);
        // The index folds UTF-8 the same way.
        QByteArray utf8;
        SearchText::appendFoldedUtf8(text.toUtf8(), utf8);
        QCOMPARE(QString::fromUtf8(utf8), folded);
    }

    void plainText_data()
    {
        QTest::addColumn<QString>("markdown");
        QTest::addColumn<QString>("plain");
        QTest::newRow("emphasis") << "Some **bold**, *it*, __u__, _e_ and ~~gone~~."
                                  << "Some bold, it, u, e and gone.";
        QTest::newRow("marks that are text") << "2 * 3 = 6, snake_case_name ~ 1"
                                             << "2 * 3 = 6, snake_case_name ~ 1";
        QTest::newRow("code fence") << "Look:\n```python\nprint(a**b)\n```\nafter"
                                    << "Look:\n\nprint(a**b)\n\nafter";
        QTest::newRow("unclosed fence") << "~~~\ncode **kept**"
                                        << "\ncode **kept**";
        QTest::newRow("inline code") << "Use `a*b` or ``x ` y`` here"
                                     << "Use a*b or x ` y here";
        QTest::newRow("headings") << "## Title ##\n# Only\n#hashtag"
                                  << "Title\nOnly\n#hashtag";
        QTest::newRow("links and pictures")
            << "See [the *docs*](https://x.y/z \"t\"), ![logo](a.png) and [ref][1]\n[1]: https://r.example"
            << "See the docs, logo and ref\n";
        QTest::newRow("address in angle brackets") << "at <https://example.com/a> or <b>"
                                                   << "at https://example.com/a or <b>";
        QTest::newRow("quotes and lists") << "> quoted\n- item\n  * inner\n1. first\n10) tenth"
                                          << "quoted\nitem\ninner\nfirst\ntenth";
        QTest::newRow("rules and underlines") << "above\n---\nTitle\n===\n* * *\nbelow"
                                              << "above\n\nTitle\n\n\nbelow";
        QTest::newRow("escapes") << "\\*not emphasis\\* and a \\[bracket\\]"
                                 << "*not emphasis* and a [bracket]";
        QTest::newRow("plain text stays") << "Café au lait, 😀 and 100%"
                                          << "Café au lait, 😀 and 100%";
    }

    void plainText()
    {
        QFETCH(QString, markdown);
        QFETCH(QString, plain);
        QList<qsizetype> origins;
        QCOMPARE(SearchText::plainText(markdown, &origins), plain);
        // Each unit comes from its own place, in order, and is the unit
        // there (a line break ends its line).
        QCOMPARE(origins.size(), plain.size());
        for (qsizetype i = 0; i < plain.size(); ++i) {
            QVERIFY(origins.at(i) < markdown.size());
            QCOMPARE(markdown.at(origins.at(i)), plain.at(i));
            QVERIFY(i == 0 || origins.at(i) > origins.at(i - 1));
        }
    }

    void queryWords_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("words");
        QTest::newRow("folded, split, trimmed") << "  Café  au\tLAIT\n" << QStringList{"cafe", "au", "lait"};
        QTest::newRow("repeats once") << "cafe CAFÉ café" << QStringList{"cafe"};
        QTest::newRow("empty") << "" << QStringList{};
        QTest::newRow("white space only") << " \t " << QStringList{};
        QTest::newRow("no-break space splits") << "a\u00A0b" << QStringList{"a", "b"};
    }

    void queryWords()
    {
        QFETCH(QString, query);
        QFETCH(QStringList, words);
        QCOMPARE(SearchText::queryWords(query), words);
        QCOMPARE(ChatSearch::Query(query).words(), words);
    }

    void findWords_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("words");
        QTest::addColumn<QList<Span>>("spans");
        QTest::newRow("every case and accent")
            << "Café, CAFE and cafe\u0301!" << QStringList{"cafe"} << QList<Span>{{0, 4}, {6, 4}, {15, 5}};
        QTest::newRow("overlapping words merge") << "foobar" << QStringList{"foo", "oba"} << QList<Span>{{0, 5}};
        QTest::newRow("after a ligature") << "ﬁle file" << QStringList{"file"} << QList<Span>{{0, 3}, {4, 4}};
        QTest::newRow("part of a ligature") << "ﬁne" << QStringList{"in"} << QList<Span>{{0, 2}};
        QTest::newRow("none") << "nothing here" << QStringList{"cafe"} << QList<Span>{};
        QTest::newRow("no words") << "nothing here" << QStringList{} << QList<Span>{};
    }

    void findWords()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, words);
        QFETCH(QList<Span>, spans);
        QCOMPARE(SearchText::findWords(text, words), spans);
    }

    void matches_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");

        const QStringList holiday = {"We fly to Lisbon on Friday", "Book the Café Central for lunch"};
        QTest::newRow("case") << "Weekend" << holiday << "LISBON" << true;
        QTest::newRow("plain query finds accents") << "Weekend" << holiday << "cafe" << true;
        QTest::newRow("accented query finds plain text") << "Weekend" << QStringList{"cafe society"} << "CAFÉ" << true;
        QTest::newRow("decomposed accents") << "Weekend" << QStringList{"Cafe\u0301"} << "café" << true;
        QTest::newRow("several words") << "Weekend" << holiday << "friday lunch" << true;
        QTest::newRow("one word missing") << "Weekend" << holiday << "friday dinner" << false;
        QTest::newRow("words across title and messages") << "Weekend" << holiday << "weekend central" << true;
        QTest::newRow("title alone") << "Tax return 2023" << QStringList{} << "tax 2023" << true;
        QTest::newRow("no match") << "Weekend" << holiday << "zebra" << false;
        QTest::newRow("empty query") << "Weekend" << holiday << "" << true;
        QTest::newRow("white space query") << "Weekend" << holiday << "  " << true;
        QTest::newRow("part of a word") << "Notes" << QStringList{"an encyclopedia"} << "cyclo" << true;
        QTest::newRow("not across two messages") << "Notes" << QStringList{"foo", "bar"} << "foobar" << false;
        QTest::newRow("not from the title into a message") << "foo" << QStringList{"bar"} << "foobar" << false;
        QTest::newRow("Cyrillic") << "Notes" << QStringList{"Привет, МИР"} << "мир" << true;
        QTest::newRow("quotes and backslashes")
            << "Notes" << QStringList{"He said \"hello\" at C:\\temp"} << "\"hello\" c:\\temp" << true;
    }

    void matches()
    {
        QFETCH(QString, title);
        QFETCH(QStringList, messages);
        QFETCH(QString, query);
        QFETCH(bool, found);
        ChatSearch search(chatHistory);
        QCOMPARE(search.matches(chatOf(title, messages), ChatSearch::Query(query)), found);
    }

    // The same queries over conversations of the store, indexed and not:
    // the index only saves work.
    // A query narrows another when it can only find fewer conversations:
    // a search then matches again only what the other found.
    void queryNarrows_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("other");
        QTest::addColumn<bool>("narrows");
        QTest::newRow("a key more") << "cafe" << "caf" << true;
        QTest::newRow("a word more") << "cafe lisbon" << "cafe" << true;
        QTest::newRow("folded alike") << "CAFÉ" << "caf" << true;
        QTest::newRow("inside a word") << "brasileira" << "sil" << true;
        QTest::newRow("the same") << "tax" << "tax" << true;
        QTest::newRow("a key less") << "caf" << "cafe" << false;
        QTest::newRow("a word less") << "cafe" << "cafe lisbon" << false;
        QTest::newRow("another word") << "cafx" << "cafe" << false;
        QTest::newRow("from no query") << "cafe" << "" << false;
        QTest::newRow("to no query") << "" << "cafe" << false;
    }

    void queryNarrows()
    {
        QFETCH(QString, query);
        QFETCH(QString, other);
        QFETCH(bool, narrows);
        QCOMPARE(ChatSearch::Query(query).narrows(ChatSearch::Query(other)), narrows);
    }

    void indexFindsWhatFoldingFinds()
    {
        QVERIFY(_record(QStringLiteral("Weekend"), {"We fly to Lisbon on Friday", "Book the Café Central"}));
        QVERIFY(_record(QStringLiteral("Taxes"), {"Tax return 2023", "He said \"hello\" at C:\\temp"}));
        QVERIFY(_record(QStringLiteral("Notes"), {"Привет, МИР", "foo", "bar"}));
        const QStringList queries = {"lisbon", "CAFE central", "tax", "\"hello\"", "мир", "foobar", "zebra", "o"};
        ChatSearch indexed(chatHistory);
        ChatSearch folding(chatHistory);
        folding.setIndexed(false);
        for (const QString &text : queries) {
            const ChatSearch::Query query(text);
            QStringList byIndex;
            QStringList byFolding;
            for (const ChatPtr &chat : chatHistory.chats()) {
                if (indexed.matches(chat, query)) {
                    byIndex << chat->title;
                }
                if (folding.matches(chat, query)) {
                    byFolding << chat->title;
                }
            }
            QCOMPARE(byIndex, byFolding);
        }
        QCOMPARE(indexed.indexedChats(), 3);
        QVERIFY(indexed.indexBytes() > 0);
        QCOMPARE(folding.indexedChats(), 0);
        QCOMPARE(folding.indexBytes(), 0);
    }

    void indexFindsWhatAPlainScanFinds_data()
    {
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("query");
        QTest::addColumn<bool>("found");
        QTest::newRow("accents") << QStringList{"Book the Café Central"} << "CAFE central" << true;
        QTest::newRow("ligatures") << QStringList{"\uFB01le \uFB02ow"} << "file FLOW" << true;
        QTest::newRow("sharp s folds to itself") << QStringList{"Die Straße"} << "STRASSE" << false;
        QTest::newRow("sharp s") << QStringList{"DIE STRAßE"} << "straße" << true;
        QTest::newRow("Cyrillic case") << QStringList{"Привет, МИР"} << "мир привет" << true;
        QTest::newRow("Greek final sigma") << QStringList{"ΟΔΟΣ"} << "οδος" << true;
        QTest::newRow("the title") << QStringList{"nothing"} << "chat nothing" << true;
        QTest::newRow("a word across two messages") << QStringList{"nee", "dle"} << "needle" << false;
        QTest::newRow("a word across white space") << QStringList{"nee dle\tx"} << "needle" << false;
        QTest::newRow("a word across a line break") << QStringList{"nee\ndle"} << "eed" << false;
        QTest::newRow("no-break space folds to a space") << QStringList{"foo\u00A0bar"} << "foobar" << false;
        QTest::newRow("both sides of a no-break space") << QStringList{"foo\u00A0bar"} << "oo ba" << true;
        QTest::newRow("ideographic space") << QStringList{"東京\u3000タワー"} << "タワー 東京" << true;
        QTest::newRow("next line is no white space in text") << QStringList{"foo\u0085bar"} << "foo bar" << true;
        QTest::newRow("one word of two missing") << QStringList{"alpha beta"} << "alpha gamma" << false;
        // Words longer than the index keeps whole, with the word looked for
        // at each place around the edges of the pieces they are kept as.
        for (const int at : {0, 1, 30, 31, 32, 33, 34, 60, 63, 64, 65, 96, 97, 130, 194}) {
            const QString word = QString(at, QLatin1Char('x')) + QStringLiteral("needle") + QString(200 - at, QLatin1Char('y'));
            QTest::addRow("in a long word after %d bytes", at) << QStringList{word} << "needle" << true;
            QTest::addRow("across the pieces after %d bytes", at)
                << QStringList{"a " + word + " b"} << QString(std::min(at, 20), QLatin1Char('x')) + "needle" + QString(std::min(200 - at, 24), QLatin1Char('y')) << true;
        }
        QTest::newRow("a long query word that is not there")
            << QStringList{QString(200, QLatin1Char('x'))} << QString(100, QLatin1Char('x')) + "q" << false;
        QTest::newRow("a long query word as long as the word")
            << QStringList{QString(150, QLatin1Char('x')) + "É"} << QString(150, QLatin1Char('x')) + "e" << true;
        for (const char *fill : {"ж", "語", "\U0001F600", "\uFB01"}) {
            const QString unit = QString::fromUtf8(fill);
            const QString word = unit.repeated(70) + QStringLiteral("Needle") + unit.repeated(70);
            const QString folded = SearchText::fold(unit);
            QTest::addRow("in a long word of %s", fill) << QStringList{word} << "needle" << true;
            QTest::addRow("across the pieces of a long word of %s", fill)
                << QStringList{word} << folded.repeated(30) + "needle" + folded.repeated(3) << true;
            QTest::addRow("a short stretch of a long word of %s", fill) << QStringList{word} << folded.repeated(2) + "ne" << true;
            QTest::addRow("not in a long word of %s", fill) << QStringList{word} << folded + "x" << false;
        }
    }

    // Whatever the caps leave in the index (all, a part, nothing), a query
    // finds a conversation exactly when folding its title and messages
    // shows every word of the query in one of them.
    void indexFindsWhatAPlainScanFinds()
    {
        QFETCH(QStringList, messages);
        QFETCH(QString, query);
        QFETCH(bool, found);
        const ChatSearch::Query words(query);
        const auto plainScan = [&words](const QString &title, const QStringList &texts) {
            return std::all_of(words.words().cbegin(), words.words().cend(), [&](const QString &word) {
                return SearchText::fold(title).contains(word)
                    || std::any_of(texts.cbegin(), texts.cend(),
                                   [&word](const QString &text) { return SearchText::fold(text).contains(word); });
            });
        };
        QCOMPARE(plainScan(QStringLiteral("Chat"), messages), found);
        QVERIFY(_record(QStringLiteral("Other"), {"zzz"}));
        const ChatPtr chat = _record(QStringLiteral("Chat"), messages);
        QVERIFY(chat);
        struct Caps
        {
            const char *name;
            qsizetype perChat;
            qsizetype total;
            bool bits;
        };
        constexpr qsizetype perChat = ChatSearch::maxIndexedBytesPerChat;
        for (const Caps caps : {Caps{"default caps", perChat, ChatSearch::maxIndexedBytes, false},
                                Caps{"lists as bits", perChat, ChatSearch::maxIndexedBytes, true},
                                Caps{"cut after a few words", 40, 1 << 20, false}, Caps{"nothing indexed", 1 << 20, 0, false}}) {
            ChatSearch search(chatHistory);
            ChatSearchTestAccess::setCaps(search, caps.perChat, caps.total);
            if (caps.bits) {
                ChatSearchTestAccess::setDenseAfter(search, -1000);
            }
            // A query before and after the conversation is in the index.
            QVERIFY2(search.matches(chat, words) == found, caps.name);
            QVERIFY2(search.matches(chat, words) == found, caps.name);
            QVERIFY2(!search.matches(chatHistory.chats().at(1), words), caps.name);
        }
    }

    // Built in the background a conversation at a time, the index answers
    // every query as folding does at each step of the build, also for a
    // conversation that changes while it is built, and holds every
    // conversation at its end.
    void backgroundIndexAnswersWhileItIsBuilt()
    {
        QVERIFY(_record(QStringLiteral("Weekend"), {"We fly to Lisbon on Friday", "Book the Café Central"}));
        QVERIFY(_record(QStringLiteral("Taxes"), {"Tax return 2023"}));
        QVERIFY(_record(QStringLiteral("Notes"), {"Привет, МИР", "foo"}));
        QVERIFY(_record(QStringLiteral("Zoo"), {"The zebra sleeps"}));
        const QStringList queries = {"lisbon", "CAFE", "tax", "мир", "zebra", "giraffe", "o"};
        ChatSearch building(chatHistory);
        ChatSearchTestAccess::setChatsPerSlice(building, 1);
        ChatSearch folding(chatHistory);
        folding.setIndexed(false);
        const auto found = [&](ChatSearch &search, const QString &text) {
            QStringList titles;
            const ChatSearch::Query query(text);
            for (const ChatPtr &chat : chatHistory.chats()) {
                if (search.matches(chat, query)) {
                    titles << chat->title;
                }
            }
            return titles;
        };
        QSignalSpy built(&building, &ChatSearch::indexBuilt);
        building.buildIndexInBackground();
        QVERIFY(building.isBuildingIndex());
        QCOMPARE(building.indexedChats(), 0);

        // Its first slice (the next is posted while it runs, and waits),
        // then a change of a conversation it has indexed.
        QCoreApplication::sendPostedEvents(&building, QEvent::MetaCall);
        QCOMPARE(building.indexedChats(), 1);
        QVERIFY(runTask(chatHistory.selectChat(chatHistory.chats().first()->id)).ok());
        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("And a giraffe"))))
                    .ok());
        for (const QString &text : queries) {
            QCOMPARE(found(building, text), found(folding, text));
        }
        QVERIFY(built.isEmpty());

        QVERIFY(built.wait());
        QCOMPARE(built.size(), 1);
        QVERIFY(!building.isBuildingIndex());
        QCOMPARE(building.indexedChats(), chatHistory.chats().size());
        for (const QString &text : queries) {
            QCOMPARE(found(building, text), found(folding, text));
        }
        QCOMPARE(found(building, QStringLiteral("giraffe")), QStringList{"Zoo"});
    }

    void indexKeepsToItsCap_data() { hostileTexts(); }

    // A reply whose folded form is huge takes no more of the index than a
    // conversation may; a word after it is found all the same.
    void indexKeepsToItsCap()
    {
        QFETCH(QString, kind);
        const QString reply = hostileText(kind) + QStringLiteral(" wombats");
        const ChatPtr chat = _record(QStringLiteral("Hostile"), {QStringLiteral("Say it"), reply});
        QVERIFY(chat);
        ChatSearch search(chatHistory);
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("say"))));
        QCOMPARE(search.indexedChats(), 1);
        // The cap, and the entry's own bookkeeping.
        QVERIFY2(search.indexBytes() <= ChatSearch::maxIndexedBytesPerChat + 1024,
                 qPrintable(QString::number(search.indexBytes())));
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("WOMBATS say"))));
        QVERIFY(!search.matches(chat, ChatSearch::Query(QStringLiteral("wombats zebra"))));
    }

    void foldingKeepsItsCacheSmall_data() { hostileTexts(); }

    // Folding any text leaves the thread with a table of fixed size for the
    // code points it met, not one entry per code point ever seen.
    void foldingKeepsItsCacheSmall()
    {
        QFETCH(QString, kind);
        const QString text = hostileText(kind);
        QVERIFY(!SearchText::fold(text).isEmpty());
        QByteArray utf8;
        SearchText::appendFoldedUtf8(text.toUtf8(), utf8);
        QVERIFY(!utf8.isEmpty());
        const qsizetype bytes = SearchText::foldCacheBytes();
        QVERIFY(bytes > 0);
        QVERIFY2(bytes <= 1024 * 1024, qPrintable(QString::number(bytes)));
    }

    void pastTheCaps_data()
    {
        QTest::addColumn<QString>("reply");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("inSnippet");
        // With the caps below the index holds only the first words of the
        // first conversations and none of the later ones; the rest is
        // folded 16 KiB of UTF-8 at a time from there. The lengths put the
        // word on both sides of each piece's edge and across it.
        for (const int length : {70, 73, 75, 76, 150, 172, 173, 175, 176, 177, 16380, 16382, 16384, 16455, 16457,
                                 16460, 16555, 16557, 16560, 32940, 32942}) {
            const QString filler(length, QLatin1Char('x'));
            QTest::newRow(qPrintable(QStringLiteral("after %1 letters").arg(length)))
                << filler + QStringLiteral(" needle tail") << "needle" << "needle tail";
            QTest::newRow(qPrintable(QStringLiteral("after %1 letters, joined").arg(length)))
                << filler + QStringLiteral("needle tail") << "xneedle" << "xneedle tail";
        }
        // 33 bytes each once folded.
        for (const int count : {2, 3, 5, 6, 7, 60, 5456, 5457, 5461, 5462, 5463}) {
            QTest::newRow(qPrintable(QStringLiteral("after %1 of U+FDFA").arg(count)))
                << QString(count, QChar(0xFDFA)) + QStringLiteral("needle tail") << "needle" << "needle tail";
        }
        QTest::newRow("accents past the caps")
            << QString(300, QLatin1Char('y')) + QStringLiteral(" NÉÉDLE tail") << "needle" << "NÉÉDLE tail";
        QTest::newRow("no word across two messages")
            << QString(300, QLatin1Char('y')) + QStringLiteral(" nee") << "needle" << "";
    }

    // With small caps every conversation is cut short, or left out of the
    // index altogether: queries find what folding every text finds, and
    // the snippet comes from the message that holds the word.
    void pastTheCaps()
    {
        QFETCH(QString, reply);
        QFETCH(QString, query);
        QFETCH(QString, inSnippet);
        const QStringList texts{QStringLiteral("Tell me"), reply, QStringLiteral("dle and the end")};
        QList<ChatPtr> chats;
        for (int i = 0; i < 4; ++i) {
            chats.append(_record(QStringLiteral("Chat %1").arg(i), texts));
            QVERIFY(chats.last());
        }
        ChatSearch search(chatHistory);
        ChatSearchTestAccess::setCaps(search, 200, 500);
        ChatSearch folding(chatHistory);
        folding.setIndexed(false);
        const ChatSearch::Query words(query);
        const bool found = !inSnippet.isEmpty();
        for (const ChatPtr &chat : std::as_const(chats)) {
            QCOMPARE(search.matches(chat, words), found);
            QCOMPARE(folding.matches(chat, words), found);
            const QString snippet = search.snippet(chat, words);
            if (found) {
                QVERIFY2(snippet.contains(inSnippet), qPrintable(snippet.left(200)));
            } else {
                QCOMPARE(snippet, QStringLiteral("Tell me"));
            }
            QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("end tell chat"))));
            QCOMPARE(search.snippet(chat, ChatSearch::Query(QStringLiteral("end"))), QStringLiteral("dle and the end"));
        }
        QCOMPARE(search.indexedChats(), chats.size());
        // The caps, and the table's and the four entries' own bookkeeping.
        QVERIFY2(search.indexBytes() <= 500 + 2048, qPrintable(QString::number(search.indexBytes())));
    }

    void snippet_data()
    {
        QTest::addColumn<QString>("title");
        QTest::addColumn<QStringList>("messages");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("snippet");

        QTest::newRow("the message that matches")
            << "Weekend" << QStringList{"Nothing here", "The café on the corner opens at eight"} << "CAFE"
            << "The café on the corner opens at eight";
        QTest::newRow("starts at a word before the match")
            << "Notes" << QStringList{"one two three four five six seven eight nine ten NEEDLE end"} << "needle"
            << "…five six seven eight nine ten NEEDLE end";
        QTest::newRow("cut after its length")
            << "Notes" << QStringList{"match " + QString(200, QLatin1Char('x'))} << "match"
            << "match " + QString(ChatSearch::snippetLength - 6, QLatin1Char('x')) + "…";
        QTest::newRow("line breaks run together")
            << "Notes" << QStringList{"first line\n\n  second CAFE line"} << "cafe"
            << "first line second CAFE line";
        QTest::newRow("the first message with any word")
            << "Fruit" << QStringList{"apples", "the pear and the apple"} << "pear apple"
            << "apples";
        QTest::newRow("only the title matches")
            << "Recipes" << QStringList{"How do I bake bread?", "Knead it"} << "recipes"
            << "How do I bake bread?";
        QTest::newRow("Markdown marks left out")
            << "Notes" << QStringList{"## Plan\n\n**Bold** words about `code` and [a link](https://example.com)."}
            << "code"
            << "Plan Bold words about code and a link.";
        QTest::newRow("a match in a link's target shows the link")
            << "Notes" << QStringList{"Read [the site](https://example.com) first"} << "example"
            << "Read the site first";
        QTest::newRow("inside a code fence")
            << "Notes" << QStringList{"Run this:\n\n```sh\nmake install\n```\n"} << "install"
            << "Run this: make install";
        QTest::newRow("no messages") << "Recipes" << QStringList{} << "recipes"
                                     << "";
        QTest::newRow("no query") << "Recipes" << QStringList{"How do I bake bread?"} << ""
                                  << "";
    }

    void snippet()
    {
        QFETCH(QString, title);
        QFETCH(QStringList, messages);
        QFETCH(QString, query);
        QFETCH(QString, snippet);
        ChatSearch search(chatHistory);
        QCOMPARE(search.snippet(chatOf(title, messages), ChatSearch::Query(query)), snippet);
    }

    // The index is dropped for a conversation the store changes: what a
    // conversation says now is what a query finds.
    void indexFollowsTheStore()
    {
        const ChatPtr chat = _record(QStringLiteral("Alpha"), {"first question"});
        QVERIFY(chat);
        const ChatPtr other = _record(QStringLiteral("Beta"), {"other question"});
        QVERIFY(other);
        ChatSearch search(chatHistory);
        const ChatSearch::Query zebra(QStringLiteral("zebra"));
        QVERIFY(!search.matches(chat, zebra));
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("alpha first"))));
        QVERIFY(!search.matches(other, zebra));
        QCOMPARE(search.indexedChats(), 2);

        // A message recorded in it.
        QVERIFY(runTask(chatHistory.selectChat(chat->id)).ok());
        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Zebra crossing"))))
                    .ok());
        QVERIFY(search.matches(chat, zebra));
        QCOMPARE(search.snippet(chat, zebra), QStringLiteral("Zebra crossing"));

        // Renamed.
        QVERIFY(runTask(chatHistory.setTitle(chat->id, QStringLiteral("Gamma"))).ok());
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("gamma"))));
        QVERIFY(!search.matches(chat, ChatSearch::Query(QStringLiteral("alpha"))));

        // A reply put in place of its placeholder changes a message in place.
        QVERIFY(runTask(chatHistory.addThinkingPlaceholder(chat->id)).ok());
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("thinking..."))));
        const auto reply = std::make_shared<ChatMessage>(MessageRole::model, QStringLiteral("A giraffe"));
        QVERIFY(runTask(chatHistory.replaceThinking(chat->id, reply)).ok());
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("giraffe"))));
        QVERIFY(!search.matches(chat, ChatSearch::Query(QStringLiteral("thinking..."))));

        // Deleted: its folded text goes too.
        QVERIFY(search.matches(other, ChatSearch::Query(QStringLiteral("other"))));
        const qsizetype before = search.indexedChats();
        QVERIFY(runTask(chatHistory.deleteChat(other->id)).ok());
        QCOMPARE(search.indexedChats(), before - 1);
    }

    // The background build leaves each conversation read from its file
    // with its text packed; queries, snippets and the messages read the
    // same from it.
    void backgroundBuildPacksWhatItRead()
    {
        const QString reply = QStringLiteral("The café opens at eight; bring the Zebra map. ").repeated(60);
        QVERIFY(_record(QStringLiteral("Long"), {"Where do we meet?", reply}));
        QVERIFY(_record(QStringLiteral("Short"), {"hi"}));
        QVERIFY(runTask(chatHistory.ensureInitialized()).ok());
        ChatPtr chat;
        for (const ChatPtr &each : chatHistory.chats()) {
            if (each->title == QStringLiteral("Long")) {
                chat = each;
            }
        }
        QVERIFY(chat);
        QVERIFY(!chat->isTextPacked());
        ChatSearch search(chatHistory);
        QSignalSpy built(&search, &ChatSearch::indexBuilt);
        search.buildIndexInBackground();
        QVERIFY(built.wait());
        QVERIFY(chat->isTextPacked());
        QVERIFY(search.matches(chat, ChatSearch::Query(QStringLiteral("zebra CAFE meet"))));
        QVERIFY(!search.matches(chat, ChatSearch::Query(QStringLiteral("zebra hi"))));
        QCOMPARE(search.snippet(chat, ChatSearch::Query(QStringLiteral("meet"))), QStringLiteral("Where do we meet?"));
        QVERIFY(search.snippet(chat, ChatSearch::Query(QStringLiteral("zebra"))).contains(QStringLiteral("bring the Zebra map")));
        QCOMPARE(chat->messages().size(), 2);
        QCOMPARE(chat->messages().at(1)->markdown(), reply);
    }

    // Conversations read from their files keep their messages unread until
    // they are shown; searching reads their texts all the same, escapes
    // undone, and a reload's new objects are matched afresh.
    void conversationsReadFromFiles()
    {
        const QString quoted = QStringLiteral("He said \"hello\" at C:\\temp\nand left ✓");
        QVERIFY(_record(QStringLiteral("Saved"), {"plain words", quoted}));
        QVERIFY(_record(QStringLiteral("Other"), {"nothing"}));
        ChatSearch search(chatHistory);
        QVERIFY(search.matches(chatHistory.chats().at(1), ChatSearch::Query(QStringLiteral("saved"))));

        QVERIFY(runTask(chatHistory.ensureInitialized()).ok());
        QCOMPARE(chatHistory.chats().size(), 2);
        // The reload removed the old objects and their folded texts.
        QCOMPARE(search.indexedChats(), 0);
        ChatPtr saved;
        for (const ChatPtr &chat : chatHistory.chats()) {
            if (chat->title == QStringLiteral("Saved")) {
                saved = chat;
            }
        }
        QVERIFY(saved);

        QStringList texts;
        saved->forEachMessageText([&texts](QByteArrayView utf8) { texts << QString::fromUtf8(utf8); });
        QCOMPARE(texts, QStringList({"plain words", quoted}));

        QVERIFY(search.matches(saved, ChatSearch::Query(QStringLiteral("\"HELLO\" c:\\temp ✓"))));
        QVERIFY(!search.matches(saved, ChatSearch::Query(QStringLiteral("nothing"))));
        QCOMPARE(search.snippet(saved, ChatSearch::Query(QStringLiteral("left"))),
                 QStringLiteral("…said \"hello\" at C:\\temp and left ✓"));
        QCOMPARE(search.indexedChats(), 1);

        // The texts read the same once the messages are made.
        QStringList made;
        for (const ChatMessagePtr &message : saved->messages()) {
            made << message->markdown();
        }
        QCOMPARE(made, texts);
        texts.clear();
        saved->forEachMessageText([&texts](QByteArrayView utf8) { texts << QString::fromUtf8(utf8); });
        QCOMPARE(texts, made);
    }
};

QTEST_GUILESS_MAIN(TestChatSearch)
#include "tst_chat_search.moc"
