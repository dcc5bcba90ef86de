#pragma once

#include "app/components/chat_entry_list.h"
#include "app/components/chat_exporter.h"
#include "app/components/chat_search_field.h"

#include <QPointer>
#include <QStringList>
#include <QVariantAnimation>
#include <QWidget>

class ChatHistory;
class ChatListModel;
class ChatSearch;
class ChatSearchModel;
class QAbstractItemModel;
class QItemSelection;
class QToolButton;

// The collapsible column of conversations at the left of the chat window:
// 260 pixels wide while expanded, 56 while collapsed, animated over 250 ms
// with an ease-in-out curve. A toggle at its top; below, while expanded,
// "New Chat" and one entry per conversation with a delete button. Choosing
// an entry selects it in the store, "New Chat" clears the selection, and
// the delete button deletes the conversation at once.
//
// The list is a model/view list on the store's notifications
// (ChatEntryList, painted by ChatEntryDelegate): entries exist as widgets
// only while they are in view. Its one selected entry is
// the open one, so assistive technology reads it as selected, and an
// entry's default action there opens it. From the keyboard: Tab reaches
// "New Chat", the arrows move between entries without opening them, Enter
// or Space opens one and Delete deletes its conversation. Colours follow
// the palette around the sidebar, light or dark, as it changes.
//
// Above the list, while expanded, "Search chats" narrows it to the
// conversations whose title or messages hold every typed word (Ctrl+F goes
// there, Esc empties it); each found entry shows a line around its first
// match. "New Chat" stays at the top. Emptying the field brings the whole
// list back with the open entry selected. While the list shows every entry
// it is the ChatListModel itself; a search puts a ChatSearchModel between.
//
// An entry's context menu, and Ctrl+E on the entry the keyboard is on,
// export its conversation as Markdown (ChatExporter).
class ChatSidebar : public QWidget
{
    Q_OBJECT

public:
    static constexpr int expandedWidth = 260;
    static constexpr int collapsedWidth = 56;
    static constexpr int animationDuration = 250;
    static constexpr int rowHeight = 48;
    static const QString searchText;
    static const QString exportActionText;

    explicit ChatSidebar(ChatHistory &history, QWidget *parent = nullptr);

    bool isExpanded() const { return _isExpanded; }
    QToolButton *toggleButton() const { return _toggle; }
    QListView *chatList() const { return _list; }
    ChatListModel *model() const { return _model; }
    QLineEdit *searchField() const { return _searchField; }
    // The list narrowed to the search; it takes model() as its source
    // while a search is shown.
    ChatSearchModel *searchModel() const { return _searchModel; }
    // The model the list shows now: model() or, during a search,
    // searchModel().
    QAbstractItemModel *shownModel() const;
    ChatExporter &exporter() { return _exporter; }
    // The width animation.
    const QVariantAnimation &widthAnimation() const { return _widthAnimation; }

Q_SIGNALS:
    // The words of the search, folded as they are matched; empty when no
    // search narrows the list.
    void searchWordsChanged(const QStringList &foldedWords);

protected:
    void changeEvent(QEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_buildTopRow();
    QWidget *_buildList();
    // Keeps the row buttons and the selection in step with the list model
    // and the search model.
    void _followModels();
    void _setUpWidthAnimation();
    void _toggleSidebar();
    // Asks where to export the conversation and writes it there.
    void _exportChat(const QString &chatId);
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
    void _onSearchChanged(const QString &text);
    void _focusSearch();
    // Shows the model in the list, with a selection model that the sidebar
    // follows.
    void _showModel(QAbstractItemModel *model);
    // The list's entry for the ChatListModel's row, invalid when a search
    // hides it.
    QModelIndex _shownIndex(int row) const;

    ChatHistory &_history;
    bool _isExpanded = true;
    bool _indexStarted = false;
    QToolButton *_toggle = nullptr;
    QWidget *_divider = nullptr;
    ChatEntryList *_list = nullptr;
    ChatListModel *_model = nullptr;
    ChatSearchField *_searchField = nullptr;
    ChatSearch *_search = nullptr;
    ChatSearchModel *_searchModel = nullptr;
    QStringList _searchWords;
    ChatExporter _exporter;
    QVariantAnimation _widthAnimation;
    // The delete buttons in view, and the rows they stand on.
    QList<QToolButton *> _rowButtons;
    QList<QPersistentModelIndex> _buttonRows;
    bool _rowButtonsPending = false;
    bool _syncingSelection = false;
    bool _applyingColors = false;
};
