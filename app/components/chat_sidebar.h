#pragma once

#include <QPointer>
#include <QVariantAnimation>
#include <QWidget>

class ChatHistory;
class ChatListModel;
class QItemSelection;
class QListView;
class QToolButton;

// The collapsible column of conversations at the left of the chat window:
// 260 pixels wide while expanded, 56 while collapsed, animated over 250 ms
// with an ease-in-out curve. A toggle at its top; below, while expanded,
// "New Chat" and one entry per conversation with a delete button. Choosing
// an entry selects it in the store, "New Chat" clears the selection, and
// the delete button deletes the conversation at once.
//
// The list is a model/view list on the store's notifications: entries
// exist as widgets only while they are in view. Its one selected entry is
// the open one, so assistive technology reads it as selected, and an
// entry's default action there opens it. From the keyboard: Tab reaches
// "New Chat", the arrows move between entries without opening them, Enter
// or Space opens one and Delete deletes its conversation. Colours follow
// the palette around the sidebar, light or dark, as it changes.
class ChatSidebar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int expandedWidth = 260;
    static constexpr int collapsedWidth = 56;
    static constexpr int animationDuration = 250;
    static constexpr int rowHeight = 48;

    explicit ChatSidebar(ChatHistory &history, QWidget *parent = nullptr);

    bool isExpanded() const { return _isExpanded; }
    QToolButton *toggleButton() const { return _toggle; }
    QListView *chatList() const { return _list; }
    ChatListModel *model() const { return _model; }
    // The width animation.
    const QVariantAnimation &widthAnimation() const { return _widthAnimation; }

    void _toggleSidebar();

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _activate(const QModelIndex &index);
    void _deleteChat(const QString &chatId);
    // Gives the rows in view their delete buttons and takes them from the
    // rows that left the view.
    void _syncRowButtons();
    void _scheduleRowButtons();
    void _applyExpanded();
    void _applyColors();
    // Selects the open entry, and nothing else.
    void _syncSelection();
    void _onSelectionChanged(const QItemSelection &selected);

    ChatHistory &_history;
    bool _isExpanded = true;
    QToolButton *_toggle = nullptr;
    QWidget *_divider = nullptr;
    QListView *_list = nullptr;
    ChatListModel *_model = nullptr;
    QVariantAnimation _widthAnimation;
    // The delete buttons in view, and the rows they stand on.
    QList<QToolButton *> _rowButtons;
    QList<QPersistentModelIndex> _buttonRows;
    bool _rowButtonsPending = false;
    bool _syncingSelection = false;
    bool _applyingColors = false;
};
