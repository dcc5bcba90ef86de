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

ChatListModel::ChatListModel(ChatHistory &history, QObject *parent) : QAbstractListModel(parent), _history(history)
{
    const QList<ChatPtr> chats = _history.chats();
    _rows.reserve(chats.size());
    for (const ChatPtr &chat : chats) {
        _rows.append(Row{chat, chat->title});
    }
    _selectedId = selectedIdOf(_history);

    connect(&_history, &ChatHistory::chatInserted, this, &ChatListModel::_onInserted);
    connect(&_history, &ChatHistory::chatRemoved, this, &ChatListModel::_onRemoved);
    connect(&_history, &ChatHistory::chatMoved, this, &ChatListModel::_onMoved);
    connect(&_history, &ChatHistory::chatUpdated, this, &ChatListModel::_onUpdated);
    connect(&_history, &ChatHistory::currentChatChanged, this, &ChatListModel::_onCurrentChanged);
    connect(&_history, &ChatHistory::changed, this, &ChatListModel::_sync);
}

int ChatListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(_rows.size()) + 1;
}

int ChatListModel::selectedRow() const
{
    if (_selectedId.isEmpty()) {
        return 0;
    }
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        if (_rows.at(i).chat->id == _selectedId) {
            return static_cast<int>(i) + 1;
        }
    }
    return 0;
}

QVariant ChatListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid() || index.row() < 0 || index.row() > _rows.size()) {
        return {};
    }
    const bool newChat = index.row() == 0;
    const Row *row = newChat ? nullptr : &_rows.at(index.row() - 1);
    const bool bold = newChat ? _selectedId.isEmpty() : (!_selectedId.isEmpty() && row->chat->id == _selectedId);
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return newChat ? newChatText : row->title;
    case Qt::ToolTipRole:
        // Titles come from the service and from what the user typed.
        return plainTextToolTip(newChat ? newChatText : row->title);
    case Qt::FontRole: {
        QFont font;
        font.setBold(bold);
        return font;
    }
    case ChatIdRole:
        return newChat ? QString() : row->chat->id;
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
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index > _rows.size() || index >= chats.size()) {
        return;
    }
    beginInsertRows(QModelIndex(), index + 1, index + 1);
    _rows.insert(index, Row{chats.at(index), chats.at(index)->title});
    endInsertRows();
}

void ChatListModel::_onRemoved(int index)
{
    if (index < 0 || index >= _rows.size()) {
        return;
    }
    beginRemoveRows(QModelIndex(), index + 1, index + 1);
    _rows.removeAt(index);
    endRemoveRows();
}

void ChatListModel::_onMoved(int from, int to)
{
    if (from == to || from < 0 || to < 0 || from >= _rows.size() || to >= _rows.size()) {
        return;
    }
    // Qt counts the destination before the move: moving down lands one
    // further on.
    beginMoveRows(QModelIndex(), from + 1, from + 1, QModelIndex(), to > from ? to + 2 : to + 1);
    _rows.move(from, to);
    endMoveRows();
}

void ChatListModel::_onUpdated(int index)
{
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index >= _rows.size() || index >= chats.size()) {
        return;
    }
    Row &row = _rows[index];
    row.chat = chats.at(index);
    row.title = row.chat->title;
    const QModelIndex changed = this->index(index + 1);
    Q_EMIT dataChanged(changed, changed);
}

void ChatListModel::_onCurrentChanged()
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
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        if (_rows.at(i).chat->id == id) {
            const QModelIndex changed = index(static_cast<int>(i) + 1);
            Q_EMIT dataChanged(changed, changed);
        }
    }
}

void ChatListModel::_sync()
{
    const QList<ChatPtr> chats = _history.chats();

    // The rows that differ lie between the longest common head and tail.
    qsizetype head = 0;
    const qsizetype common = std::min(chats.size(), _rows.size());
    while (head < common && chats.at(head) == _rows.at(head).chat) {
        ++head;
    }
    qsizetype tail = 0;
    while (tail < common - head && chats.at(chats.size() - 1 - tail) == _rows.at(_rows.size() - 1 - tail).chat) {
        ++tail;
    }
    const qsizetype oldMiddle = _rows.size() - head - tail;
    const qsizetype newMiddle = chats.size() - head - tail;

    const auto moved = [&](qsizetype from, qsizetype to) {
        _onMoved(static_cast<int>(from), static_cast<int>(to));
    };
    if (oldMiddle == newMiddle && oldMiddle >= 2
        && chats.at(head) == _rows.at(head + oldMiddle - 1).chat
        && std::equal(chats.cbegin() + head + 1, chats.cbegin() + head + newMiddle,
                      _rows.cbegin() + head, [](const ChatPtr &c, const Row &r) { return c == r.chat; })) {
        // One conversation moved up to the front of the range.
        moved(head + oldMiddle - 1, head);
    } else if (oldMiddle == newMiddle && oldMiddle >= 2
               && chats.at(head + newMiddle - 1) == _rows.at(head).chat
               && std::equal(chats.cbegin() + head, chats.cbegin() + head + newMiddle - 1,
                             _rows.cbegin() + head + 1, [](const ChatPtr &c, const Row &r) { return c == r.chat; })) {
        // One conversation moved down to the end of the range.
        moved(head, head + oldMiddle - 1);
    } else if (oldMiddle > 0 || newMiddle > 0) {
        if (oldMiddle > 0) {
            beginRemoveRows(QModelIndex(), static_cast<int>(head) + 1, static_cast<int>(head + oldMiddle));
            _rows.remove(head, oldMiddle);
            endRemoveRows();
        }
        if (newMiddle > 0) {
            beginInsertRows(QModelIndex(), static_cast<int>(head) + 1, static_cast<int>(head + newMiddle));
            for (qsizetype i = 0; i < newMiddle; ++i) {
                const ChatPtr &chat = chats.at(head + i);
                _rows.insert(head + i, Row{chat, chat->title});
            }
            endInsertRows();
        }
    }

    // Titles changed in place.
    for (qsizetype i = 0; i < _rows.size(); ++i) {
        Row &row = _rows[i];
        if (row.title != row.chat->title) {
            row.title = row.chat->title;
            const QModelIndex changed = index(static_cast<int>(i) + 1);
            Q_EMIT dataChanged(changed, changed);
        }
    }
    _setSelected(selectedIdOf(_history));
}
