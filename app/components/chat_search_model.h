#pragma once

#include "app/components/chat_list_model.h"
#include "app/models/chat_search.h"

#include <QHash>
#include <QSet>
#include <QSortFilterProxyModel>

class ChatHistory;

// The sidebar's entries narrowed to a search: over a ChatListModel, only
// the conversations that match every word of the query (ChatSearch), in
// the store's order (newest first), each with a snippet around its first
// match. "New Chat" stays at the top, so a new conversation can be started
// from the search as from the full list. Without a query every entry is
// there.
//
// It follows the store: a conversation that changes while a search is
// shown is matched again.
class ChatSearchModel : public QSortFilterProxyModel
{
    Q_OBJECT

public:
    enum Role {
        // The snippet of a found conversation; empty without a query.
        SnippetRole = ChatListModel::IsBoldRole + 1,
    };

    ChatSearchModel(ChatHistory &history, ChatSearch &search, QObject *parent = nullptr);

    // The query as typed. An empty query, or one of white space only, shows
    // every entry.
    void setQuery(const QString &text);
    const QString &queryText() const { return _text; }
    // Whether a query with at least one word narrows the list.
    bool isSearching() const { return !_query.isEmpty(); }
    // The query's words, folded as they are matched.
    const QStringList &words() const { return _query.words(); }

    ChatSearch &search() const { return _search; }

    // The snippet under SnippetRole and, for assistive technology, as the
    // entry's description.
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

protected:
    bool filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const override;

private:
    // The conversation of the source row (a ChatListModel's).
    ChatPtr _chatAt(int sourceRow) const;
    void _onHistoryChanged();
    // Forgets the snippets and matches every row again.
    void _matchAgain();

    ChatHistory &_history;
    ChatSearch &_search;
    QString _text;
    ChatSearch::Query _query;
    // Snippets made so far for this query and this state of the store.
    mutable QHash<QString, QString> _snippets;
    // The conversations the last matching found, while the store has not
    // changed since. A query that only narrows the one before (every word
    // of that one inside a word of this one) can find no other: the rest
    // is not matched again.
    mutable QSet<const Chat *> _found;
    QSet<const Chat *> _narrowingFrom;
    bool _foundValid = false;
    bool _narrowing = false;
};
