#pragma once

#include "app/models/chat.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QStringList>

#include <string>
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

    private:
        friend class ChatSearch;
        QStringList _words;
        // The words as UTF-8, as the index holds its text.
        std::vector<std::string> _utf8;
    };

    // How long a snippet is at most, in characters, before its ellipses.
    static constexpr qsizetype snippetLength = 120;
    // How much of a snippet comes before the match, at most.
    static constexpr qsizetype snippetLead = 30;

    explicit ChatSearch(ChatHistory &history, QObject *parent = nullptr);

    // Whether every word of the query occurs in the conversation's title or
    // messages. An empty query matches every conversation.
    bool matches(const ChatPtr &chat, const Query &query);

    // One line of the conversation around the first place a word of the
    // query occurs in its messages, white space run together and cut with
    // "…" where the message goes on; the beginning of the first message
    // when only the title matches. Empty when the conversation has no
    // messages.
    QString snippet(const ChatPtr &chat, const Query &query);

    void setIndexed(bool indexed);
    bool isIndexed() const { return _indexed; }
    // The memory the index takes, in bytes (its texts, offsets and table).
    qsizetype indexBytes() const;
    // How many conversations the index holds.
    qsizetype indexedChats() const { return _index.size(); }

private:
    // A conversation's title and messages folded into one UTF-8 text, each
    // part followed by a line break, and where each message's part starts.
    struct Entry
    {
        QByteArray folded;
        quint32 titleEnd = 0;
        std::vector<quint32> messageStarts;
    };

    static Entry _fold(const Chat &chat);
    // The conversation's entry: from the index for a conversation of the
    // store, else made afresh in scratch.
    const Entry &_entryFor(const ChatPtr &chat, Entry &scratch);
    // The first message in which a word occurs, or -1.
    static qsizetype _firstMatchingMessage(const Entry &entry, const Query &query);
    void _onInserted(int index);
    void _onRemoved(int index);
    void _onMoved(int from, int to);
    void _onUpdated(int index);

    ChatHistory &_history;
    bool _indexed = true;
    QHash<const Chat *, Entry> _index;
    // The store's conversations as its signals announce them, so that the
    // one a removal names is known; holding them also keeps an indexed
    // conversation's address from being reused while it is indexed.
    QList<ChatPtr> _chats;
    QSet<const Chat *> _stored;
};
