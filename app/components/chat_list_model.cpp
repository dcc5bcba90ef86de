#include "app/components/chat_list_model.h"

#include "app/models/chat_history.h"

#include "utils/plain_text.h"

#include <QFont>

const QString ChatListModel::newChatText = QStringLiteral("New Chat");

namespace {

QString selectedIdOf(const ChatHistory &history)
{
    const ChatPtr chat = history.currentChat();
    return chat ? chat->id : QString();
}

} // namespace

ChatListModel::ChatListModel(ChatHistory &history, QObject *parent)
    : QAbstractListModel(parent), _history(history), _chats(history.chats()), _selectedId(selectedIdOf(history))
{
    connect(&_history, &ChatHistory::chatInserted, this, &ChatListModel::_onInserted);
    connect(&_history, &ChatHistory::chatRemoved, this, &ChatListModel::_onRemoved);
    connect(&_history, &ChatHistory::chatMoved, this, &ChatListModel::_onMoved);
    connect(&_history, &ChatHistory::chatUpdated, this, &ChatListModel::_onUpdated);
    connect(&_history, &ChatHistory::currentChatChanged, this, &ChatListModel::_onCurrentChanged);
    connect(&_history, &ChatHistory::changed, this, &ChatListModel::_onChanged);
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_chats.size()) + 1;
}

int ChatListModel::selectedRow() const
{
    if (_selectedId.isEmpty()) {
        return 0;
    }
    for (qsizetype i = 0; i < _chats.size(); ++i) {
        if (_chats.at(i)->id == _selectedId) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

ChatPtr ChatListModel::chatAt(int row) const
{
    return row >= 1 && row <= _chats.size() ? _chats.at(row - 1) : nullptr;
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() > _chats.size()) {
        return {};
    }
    const bool newChat = index.row() == 0;
    const Chat *chat = newChat ? nullptr : _chats.at(index.row() - 1).get();
    const bool bold = newChat ? _selectedId.isEmpty() : (!_selectedId.isEmpty() && chat->id == _selectedId);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return newChat ? newChatText : chat->title;
    case Qt::ToolTipRole:
        // Titles come from the service and from what the user typed.
        return plainTextToolTip(newChat ? newChatText : chat->title);
    case Qt::FontRole: {
        QFont font;
        font.setBold(bold);
        return font;
    }
    case ChatIdRole:
        return newChat ? QString() : chat->id;
    case IsNewChatRole:
        return newChat;
    case IsBoldRole:
        return bold;
    default:
        return {};
    }
}

void ChatListModel::_onInserted(int index)
{
    _detailed = true;
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index > _chats.size() || index >= chats.size()) {
        // Not a change of the rows as they are: read them again rather
        // than guess.
        _reset();
        return;
    }
    beginInsertRows(QModelIndex(), index + 1, index + 1);
    _chats.insert(index, chats.at(index));
    endInsertRows();
    _followSelection();
}

void ChatListModel::_onRemoved(int index)
{
    _detailed = true;
    if (index < 0 || index >= _chats.size()) {
        _reset();
        return;
    }
    beginRemoveRows(QModelIndex(), index + 1, index + 1);
    _chats.removeAt(index);
    endRemoveRows();
    _followSelection();
}

void ChatListModel::_onMoved(int from, int to)
{
    _detailed = true;
    if (from < 0 || to < 0 || from >= _chats.size() || to >= _chats.size()) {
        _reset();
        return;
    }
    if (from == to) {
        return;
    }
    // Qt counts the destination before the move: moving down lands one
    // further on.
    beginMoveRows(QModelIndex(), from + 1, from + 1, QModelIndex(), to > from ? to + 2 : to + 1);
    _chats.move(from, to);
    endMoveRows();
}

void ChatListModel::_onUpdated(int index)
{
    _detailed = true;
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index >= _chats.size() || index >= chats.size()) {
        _reset();
        return;
    }
    _chats[index] = chats.at(index);
    const QModelIndex changed = this->index(index + 1);
    Q_EMIT dataChanged(changed, changed);
}

void ChatListModel::_onCurrentChanged()
{
    _detailed = true;
    _followSelection();
}

void ChatListModel::_onChanged()
{
    // The store says "changed" once per operation, after the fine-grained
    // notifications of what the operation changed, which the rows have
    // followed already; resetting on each would throw away the view's
    // current entry after every message. Only a "changed" with no
    // notification since the previous one leaves the rows to guess. (When
    // two operations overlap, the second one's "changed" can look like
    // that too; reading the store again then costs a reset, nothing else.)
    if (_detailed) {
        _detailed = false;
        return;
    }
    _reset();
}

void ChatListModel::_reset()
{
    beginResetModel();
    _chats = _history.chats();
    _selectedId = selectedIdOf(_history);
    endResetModel();
}

void ChatListModel::_followSelection()
{
    _setSelected(selectedIdOf(_history));
}

void ChatListModel::_setSelected(const QString &id)
{
    if (id == _selectedId) {
        return;
    }
    const QString previous = _selectedId;
    _selectedId = id;
    // "New Chat" is bold exactly when nothing is selected.
    if (previous.isEmpty() || id.isEmpty()) {
        Q_EMIT dataChanged(index(0), index(0));
    }
    _touchChat(previous);
    _touchChat(id);
}

void ChatListModel::_touchChat(const QString &id)
{
    if (id.isEmpty()) {
        return;
    }
    for (qsizetype i = 0; i < _chats.size(); ++i) {
        if (_chats.at(i)->id == id) {
            const QModelIndex changed = index(static_cast<int>(i) + 1);
            Q_EMIT dataChanged(changed, changed);
        }
    }
}
