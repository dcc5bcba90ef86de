#pragma once

#include <QListView>

// The list of conversation entries in the sidebar. Its one selected entry
// is the open one: what the user does never selects directly, it asks to
// open an entry, and the selection follows the store. The keyboard moves
// the current entry without opening it; Enter or Space asks to open it,
// Delete to delete its conversation and Ctrl+E to export it. A
// conversation's context menu offers the export too. Tabbing into the list
// lands on its first entry ("New Chat").
class ChatEntryList : public QListView
{
    Q_OBJECT

public:
    using QListView::QListView;

Q_SIGNALS:
    void openRequested(const QModelIndex &index);
    // Only for conversation entries, never for "New Chat".
    void deleteRequested(const QModelIndex &index);
    void exportRequested(const QModelIndex &index);

protected:
    void contextMenuEvent(QContextMenuEvent *event) override;
    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index, const QEvent *event) const override;
    void keyPressEvent(QKeyEvent *event) override;
    void focusInEvent(QFocusEvent *event) override;

private:
    static bool _isConversation(const QModelIndex &index);
};
