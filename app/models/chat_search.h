#pragma once

#include "app/models/chat.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <deque>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

class ChatHistory;

// Searches the conversations the store holds in memory (the files stay
// encrypted; nothing is read from disk). A conversation matches a query
// when each of the query's words occurs in its title or in the text of one
// of its messages, compared case- and accent-insensitively (SearchText).
//
// By default it keeps an index of the words of each conversation once it
// has been searched, and drops a conversation from it when the store
// changes that conversation. A word of the index is a run of folded text
// between white space, kept once for all conversations with the list of
// conversations that hold it; since no query word holds white space, a
// query word occurs in a conversation exactly when it lies inside one of
// its words, so a query looks through the distinct words once and not
// through every text. A word longer than longWordBytes is kept as
// overlapping pieces, inside one of which lies every stretch of it up to
// wholeWordBytes long; a longer query word is looked for in such a
// conversation's text itself. With the index off every query folds every
// conversation again (kept for the benchmark that weighs the two).
//
// The index keeps to its caps (maxIndexedBytesPerChat for one
// conversation, in folded text read and in what it takes; maxIndexedBytes
// in all). Whatever lies past them is still searched: it is folded again at
// each query, a piece at a time, so that only a few hundred KiB are in use
// for it at any moment.
class ChatSearch : public QObject
{
    Q_OBJECT

public:
    // A query prepared for matching.
    class Query
    {
    public:
        Query() = default;
        explicit Query(QStringView text);

        // The folded words; empty when the query has none.
        const QStringList &words() const { return _words; }
        bool isEmpty() const { return _words.isEmpty(); }
        // Whether every text this query matches is matched by the other,
        // because each of the other's words lies inside one of this one's
        // ("cafe lis" narrows "caf"). False when the other is empty.
        bool narrows(const Query &other) const;

    private:
        friend class ChatSearch;
        QStringList _words;
        // The words as UTF-8, as the index holds its text.
        std::vector<std::string> _utf8;
        // The longest of them, in bytes.
        qsizetype _longest = 0;
    };

    // How long a snippet is at most, in characters, before its ellipses.
    static constexpr qsizetype snippetLength = 120;
    // How much of a snippet comes before the match, at most.
    static constexpr qsizetype snippetLead = 30;

    // What the index keeps at most, in bytes (its words, the entries of
    // their lists of conversations and its tables), of one conversation
    // and of all; of one conversation it reads at most
    // maxIndexedBytesPerChat of folded text.
    static constexpr qsizetype maxIndexedBytesPerChat = qsizetype(2) * 1024 * 1024;
    static constexpr qsizetype maxIndexedBytes = qsizetype(64) * 1024 * 1024;
    // Words longer than this are kept as pieces of this length, each
    // starting about half of it after the one before.
    static constexpr qsizetype longWordBytes = 64;
    // How long a query word may be and still be found inside one piece.
    static constexpr qsizetype wholeWordBytes = 30;

    explicit ChatSearch(ChatHistory &history, QObject *parent = nullptr);

    // Whether every word of the query occurs in the conversation's title or
    // messages. An empty query matches every conversation.
    bool matches(const ChatPtr &chat, const Query &query);

    // One line of the conversation around the first place a word of the
    // query occurs in its messages, as plain text (SearchText::plainText:
    // no Markdown marks), white space run together and cut with "…" where
    // the message goes on; the beginning of the first message when only
    // the title matches. Empty when the conversation has no messages.
    QString snippet(const ChatPtr &chat, const Query &query);

    void setIndexed(bool indexed);
    bool isIndexed() const { return _indexed; }
    // The memory the index takes, in bytes (its words, their lists, its
    // tables and the hits it keeps for recent query words).
    qsizetype indexBytes() const;
    // How many conversations the index holds.
    qsizetype indexedChats() const { return _index.size(); }

    // Indexes the store's conversations a few at a time, newest first,
    // letting the event loop run between the slices, until every one is
    // in the index (or the caps are reached); then emits indexBuilt. A
    // query meanwhile answers as ever: whatever is not indexed yet is
    // indexed for it. As the build has just read each conversation's text,
    // it also has the conversation keep that text packed (Chat::packText),
    // and gives the memory freed back to the system at its end. Does
    // nothing while the index is off or a build runs.
    void buildIndexInBackground();
    bool isBuildingIndex() const { return _building; }

Q_SIGNALS:
    void indexBuilt();

private:
    friend class ChatSearchTestAccess;

    // A conversation of the index. A part is the title (0) or a message
    // (1, 2, ...); when a cap cut the conversation short, the part cutPart
    // from byte cutOffset of its UTF-8 text on (always the start of a
    // run of text after white space) is not in the index, nor any later
    // part.
    struct Entry
    {
        // Its number in the lists of the words it holds.
        quint32 slot = 0;
        qsizetype cutPart = -1;
        qsizetype cutOffset = 0;
        // Whether it holds a word kept as pieces.
        bool longWords = false;
        // What it added to the index, as the caps count it.
        qsizetype cost = 0;

        bool isCut() const { return cutPart >= 0; }
    };

    // What a word new to the index costs beside its text, and what one more
    // conversation in a word's list costs (the caps' units).
    static constexpr qsizetype _wordOverhead =
        qsizetype(1 + sizeof(quint32) + sizeof(std::vector<quint32>) + 2 * sizeof(quint32));
    static constexpr qsizetype _holderCost = qsizetype(sizeof(quint32));

    // Calls look(part, folded) with the folded text of the parts from
    // fromPart on (of that part from byte fromOffset of its UTF-8 on), a
    // piece at a time, each preceded by the last `keep` bytes of folded text
    // before it in the same part, until look returns true.
    static void _scanFolded(const Chat &chat, qsizetype fromPart, qsizetype fromOffset, qsizetype keep,
                            const std::function<bool(qsizetype part, std::string_view folded)> &look);
    // Whether every one of the words occurs in the conversation's folded
    // text, from the given part and offset on.
    static bool _scanFinds(const Chat &chat, qsizetype fromPart, qsizetype fromOffset,
                           std::vector<std::string_view> words);
    // The conversation's entry, indexing it first when it is not in the
    // index. Only for a conversation of the store while the index is on.
    const Entry &_entryFor(const ChatPtr &chat);
    // Adds the conversation to the index, as far as limit (of what it
    // costs) and the cap on folded text let it in.
    Entry _add(const Chat &chat, qsizetype limit);
    // The number of the word, or -1.
    qsizetype _findWord(std::string_view word, size_t hash) const;
    std::string_view _wordAt(qsizetype number) const;
    // What adding a word (folded text without white space) to the slot
    // costs, as the caps count it; adding it, noting in held the numbers
    // of the words the slot now holds, and giving what it cost.
    qsizetype _costOf(std::string_view word, quint32 slot) const;
    qsizetype _addWord(std::string_view word, quint32 slot, std::vector<quint32> &held);
    qsizetype _addWhole(std::string_view word, quint32 slot, std::vector<quint32> &held);
    void _growTable();
    // Whether the word's holders hold the slot (the list's last one, as
    // slots are added in ascending order), adding it, and each of them in
    // ascending order.
    bool _holds(size_t number, quint32 slot) const;
    void _addHolder(size_t number, quint32 slot);
    template<typename Visit>
    void _forEachHolder(size_t number, Visit visit) const
    {
        const std::vector<quint32> &holders = _holders[number];
        if (!_dense[number]) {
            std::for_each(holders.cbegin(), holders.cend(), visit);
            return;
        }
        for (size_t k = 0; k < holders.size(); ++k) {
            for (quint32 bits = holders[k]; bits != 0; bits &= bits - 1) {
                visit(quint32(k * 32 + size_t(std::countr_zero(bits))));
            }
        }
    }
    // Which slots hold the query word inside one of their words; kept for
    // the words of recent queries (_hits), and kept up to date as slots are
    // added.
    const std::vector<quint64> &_hitsOf(const std::string &word);
    void _noteHits(quint32 slot, const std::vector<quint32> &held);
    // The hits of each of the query's words, in its order; kept for the
    // last query.
    const std::vector<const std::vector<quint64> *> &_hitsOfQuery(const Query &query);
    // The first message in which a word occurs, or -1.
    static qsizetype _firstMatchingMessage(const Chat &chat, const Query &query);
    void _onInserted(int index);
    void _onRemoved(int index);
    void _onMoved(int from, int to);
    void _onUpdated(int index);
    void _forget(const Chat *chat);
    // Renumbers the slots without those of conversations forgotten.
    void _compact();
    void _clear();
    void _buildSlice();

    ChatHistory &_history;
    bool _indexed = true;
    QHash<const Chat *, Entry> _index;
    // The words: their texts, each followed by a line break (which no word
    // holds), where each starts, and the slots that hold each; a table of
    // word numbers (plus one; 0 for a free place) by their hash.
    QByteArray _wordText;
    std::vector<quint32> _wordStarts;
    std::vector<std::vector<quint32>> _holders;
    // Whether a word's holders are a bit per slot (in 32-bit words) rather
    // than a list: for a word that many conversations hold.
    std::vector<bool> _dense;
    // A word's list becomes bits once 32 bits a holder outweigh a bit a
    // slot and this many more.
    qsizetype _denseAfter = 256;
    std::vector<quint32> _table;
    // The conversation of each slot; null once it is forgotten.
    std::vector<const Chat *> _slots;
    qsizetype _forgotten = 0;
    struct WordHits
    {
        std::string word;
        std::vector<quint64> slots;
    };
    std::deque<WordHits> _hits;
    std::vector<std::string> _queryWords;
    std::vector<const std::vector<quint64> *> _queryHits;
    // The caps, and what the entries of the index count against them.
    qsizetype _capPerChat = maxIndexedBytesPerChat;
    qsizetype _cap = maxIndexedBytes;
    qsizetype _indexedBytes = 0;
    // The store's conversations as its signals announce them, so that the
    // one a removal names is known; holding them also keeps an indexed
    // conversation's address from being reused while it is indexed.
    QList<ChatPtr> _chats;
    QSet<const Chat *> _stored;
    // The background build: whether it runs, where in _chats it goes on,
    // and how many conversations a slice indexes at most (besides its
    // time limit).
    bool _building = false;
    qsizetype _buildAt = 0;
    qsizetype _chatsPerSlice = 256;
};
