#pragma once

#include "app/models/chat.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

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
// By default it keeps each conversation's folded text once it has been
// searched, and drops it when the store changes that conversation, so a
// query only compares bytes. With the index off every query folds every
// conversation again (kept for the benchmark that weighs the two).
//
// Folding can make text much longer (U+FDFA, 3 bytes of UTF-8, folds to
// 33), so the index keeps at most maxIndexedBytesPerChat of each
// conversation and maxIndexedBytes in all. Whatever lies past those caps is
// still searched: it is folded again at each query, a piece at a time, so
// that only a few hundred KiB are in use for it at any moment.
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

    // What the index keeps, in bytes: the folded text and 4 bytes per
    // message start, of one conversation and of all.
    static constexpr qsizetype maxIndexedBytesPerChat = qsizetype(2) * 1024 * 1024;
    static constexpr qsizetype maxIndexedBytes = qsizetype(64) * 1024 * 1024;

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
    // The memory the index takes, in bytes (its texts, offsets and table).
    qsizetype indexBytes() const;
    // How many conversations the index holds.
    qsizetype indexedChats() const { return _index.size(); }

    // Indexes the store's conversations a few at a time, newest first,
    // letting the event loop run between the slices, until every one is
    // in the index (or the caps are reached); then emits indexBuilt. A
    // query meanwhile answers as ever: whatever is not indexed yet is
    // folded for it (and kept). Does nothing while the index is off or a
    // build runs.
    void buildIndexInBackground();
    bool isBuildingIndex() const { return _building; }

Q_SIGNALS:
    void indexBuilt();

private:
    friend class ChatSearchTestAccess;

    // A conversation's title and messages folded into one UTF-8 text, each
    // part followed by a line break, and where each message's part starts,
    // as far as the cap let them in. A part is the title (0) or a message
    // (1, 2, ...); when the cap cut the text, the part cutPart from byte
    // cutOffset of its UTF-8 text on is not in folded, nor any later part.
    struct Entry
    {
        QByteArray folded;
        quint32 titleEnd = 0;
        std::vector<quint32> messageStarts;
        qsizetype cutPart = -1;
        qsizetype cutOffset = 0;

        bool isCut() const { return cutPart >= 0; }
        // What the entry counts against the caps.
        qsizetype cappedBytes() const { return folded.size() + qsizetype(messageStarts.size() * sizeof(quint32)); }
    };

    // What an entry of the index costs beside its texts: its key, itself
    // and the table's bookkeeping of about two pointers. The bound on the
    // index's memory (chat_search.cpp) counts on it staying small.
    static constexpr qsizetype _entryOverhead = qsizetype(sizeof(const Chat *) + sizeof(Entry) + 2 * sizeof(void *));
    static_assert(_entryOverhead <= 160);

    // The conversation folded up to limit bytes (as Entry::cappedBytes
    // counts them).
    static Entry _fold(const Chat &chat, qsizetype limit);
    // Folds the parts past the entry's cut, a piece at a time, and calls
    // look(part, folded) with each piece, preceded by the last `keep` bytes
    // of folded text before it in the same part, until look returns true.
    static void _scanPastCut(const Chat &chat, const Entry &entry, qsizetype keep,
                             const std::function<bool(qsizetype part, std::string_view folded)> &look);
    // The conversation's entry: from the index for a conversation of the
    // store, else made afresh in scratch.
    const Entry &_entryFor(const ChatPtr &chat, Entry &scratch);
    // The first message in which a word occurs, or -1.
    static qsizetype _firstMatchingMessage(const Chat &chat, const Entry &entry, const Query &query);
    void _onInserted(int index);
    void _onRemoved(int index);
    void _onMoved(int from, int to);
    void _onUpdated(int index);
    void _forget(const Chat *chat);
    void _buildSlice();

    ChatHistory &_history;
    bool _indexed = true;
    QHash<const Chat *, Entry> _index;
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
