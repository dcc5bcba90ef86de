#include "app/components/chat_search_model.h"

#include "app/models/chat_history.h"

ChatSearchModel::ChatSearchModel(ChatHistory &history, ChatSearch &search, QObject *parent)
    : QSortFilterProxyModel(parent), _history(history), _search(search)
{
    // Rows are matched again after each change of the store as a whole
    // (below), when the search has seen the change.
    setDynamicSortFilter(false);
    connect(&_history, &ChatHistory::changed, this, &ChatSearchModel::_onHistoryChanged);
}

void ChatSearchModel::setQuery(const QString &text)
{
    if (text == _text) {
        return;
    }
    _text = text;
    ChatSearch::Query query(text);
    const bool same = query.words() == _query.words();
    const bool narrows = _foundValid && query.narrows(_query);
    _query = std::move(query);
    if (!same) {
        _narrowing = narrows;
        _matchAgain();
        _narrowing = false;
    }
}

void ChatSearchModel::_onHistoryChanged()
{
    if (!isSearching()) {
        return;
    }
    _matchAgain();
}

void ChatSearchModel::_matchAgain()
{
    _snippets.clear();
    _narrowingFrom.clear();
    if (_narrowing) {
        _narrowingFrom.swap(_found);
    }
    _found.clear();
    _foundValid = false;
    if (!sourceModel()) {
        return;
    }
    invalidateFilter();
    _foundValid = isSearching();
    // Filtering again only announces the rows that came and went: the
    // snippets of the rows that stayed change too, and a view must paint
    // them again.
    if (rowCount() > 1) {
        Q_EMIT dataChanged(index(1, 0), index(rowCount() - 1, 0), {SnippetRole, Qt::AccessibleDescriptionRole});
    }
}

ChatPtr ChatSearchModel::_chatAt(int sourceRow) const
{
    const auto *list = qobject_cast<const ChatListModel *>(sourceModel());
    return list ? list->chatAt(sourceRow) : nullptr;
}

bool ChatSearchModel::filterAcceptsRow(int sourceRow, const QModelIndex &sourceParent) const
{
    if (sourceParent.isValid() || !isSearching()) {
        return true;
    }
    const ChatPtr chat = _chatAt(sourceRow);
    if (!chat) {
        // "New Chat" stays; nothing else without a conversation does.
        return sourceRow == 0;
    }
    if (_narrowing && !_narrowingFrom.contains(chat.get())) {
        return false;
    }
    if (!_search.matches(chat, _query)) {
        return false;
    }
    _found.insert(chat.get());
    return true;
}

QVariant ChatSearchModel::data(const QModelIndex &index, int role) const
{
    if (role != SnippetRole && role != Qt::AccessibleDescriptionRole) {
        return QSortFilterProxyModel::data(index, role);
    }
    if (!index.isValid() || !isSearching() || index.data(ChatListModel::IsNewChatRole).toBool()) {
        return role == SnippetRole ? QVariant(QString()) : QSortFilterProxyModel::data(index, role);
    }
    const QString id = index.data(ChatListModel::ChatIdRole).toString();
    auto found = _snippets.constFind(id);
    if (found == _snippets.constEnd()) {
        found = _snippets.insert(id, _search.snippet(_chatAt(mapToSource(index).row()), _query));
    }
    return *found;
}
