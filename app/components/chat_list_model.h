#pragma once

#include "app/models/chat.h"

#include <QAbstractListModel>

class ChatHistory;

// The sidebar's entries as a list model: row 0 is "New Chat", row i + 1 is
// the store's conversation i. It follows the store's fine-grained
// notifications row by row. A coarse "changed" that comes without any of
// them says nothing of what changed: the model then reads the store again
// (a model reset).
class ChatListModel : public QAbstractListModel
{
    Q_OBJECT

public:
    enum Role {
        ChatIdRole = Qt::UserRole + 1,
        // Whether the row is the "New Chat" entry.
        IsNewChatRole,
        // Whether the row is shown in bold (the selection).
        IsBoldRole,
    };

    static const QString newChatText;

    explicit ChatListModel(ChatHistory &history, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    // The row of the selected conversation; 0 ("New Chat") when none is
    // selected.
    int selectedRow() const;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    // The conversation of a row; null for "New Chat" and rows out of range.
    // What a filter over the rows uses, where data() would make two
    // variants and copy an identifier for each row.
    ChatPtr chatAt(int row) const;

private:
    void _onInserted(int index);
    void _onRemoved(int index);
    void _onMoved(int from, int to);
    void _onUpdated(int index);
    void _onCurrentChanged();
    void _onChanged();
    // Reads the conversations and the selection from the store again.
    void _reset();
    // Follows the store's selection: the selected conversation may come or
    // go with the list as well as by selecting.
    void _followSelection();
    void _setSelected(const QString &id);
    void _touchChat(const QString &id);

    ChatHistory &_history;
    // The conversations the rows show, kept from the notifications alone.
    // The store changes its list before it notifies; while the rows change
    // (between beginRemoveRows() and endRemoveRows(), and so on) the view
    // still asks for the rows as they were, which the store no longer
    // holds: a removed conversation is gone from it, and those behind it
    // have moved up.
    QList<ChatPtr> _chats;
    // The selected conversation's identifier, empty when none is selected.
    QString _selectedId;
    // A fine-grained notification came since the last "changed".
    bool _detailed = false;
};
