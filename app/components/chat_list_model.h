#pragma once

#include "app/models/chat.h"

#include <QAbstractListModel>

class ChatHistory;

// The sidebar's entries as a list model: row 0 is "New Chat", row i + 1 is
// the store's conversation i. It follows the store's fine-grained
// notifications row by row, and after every notification checks itself
// against the store, mending any difference with the fewest row changes (a
// store that only says "changed" still costs one row per changed
// conversation).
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

private:
    struct Row
    {
        ChatPtr chat;
        QString title;
    };

    void _onInserted(int index);
    void _onRemoved(int index);
    void _onMoved(int from, int to);
    void _onUpdated(int index);
    void _onCurrentChanged();
    void _sync();
    void _setSelected(const QString &id);
    void _touchChat(const QString &id);

    ChatHistory &_history;
    QList<Row> _rows;
    // The selected conversation's identifier, empty when none is selected.
    QString _selectedId;
};
