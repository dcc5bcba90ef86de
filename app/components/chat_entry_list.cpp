#include "app/components/chat_entry_list.h"

#include "app/components/chat_list_model.h"
#include "app/components/chat_sidebar.h"

#include <QContextMenuEvent>
#include <QKeyEvent>
#include <QMenu>
#include <QPointer>

bool ChatEntryList::_isConversation(const QModelIndex &index)
{
    return index.isValid() && !index.data(ChatListModel::IsNewChatRole).toBool();
}

void ChatEntryList::contextMenuEvent(QContextMenuEvent *event)
{
    const bool mouse = event->reason() == QContextMenuEvent::Mouse;
    const QModelIndex index = mouse ? indexAt(event->pos()) : currentIndex();
    if (!_isConversation(index)) {
        event->ignore();
        return;
    }
    event->accept();
    const QPoint at = mouse ? event->globalPos() : viewport()->mapToGlobal(visualRect(index).center());
    const QPersistentModelIndex entry(index);
    // Not a child of the list: the list may go while the menu is open.
    QMenu menu;
    menu.setObjectName(QStringLiteral("chatEntryMenu"));
    QAction *exporting = menu.addAction(ChatSidebar::exportActionText);
    exporting->setObjectName(QStringLiteral("exportChatAction"));
    exporting->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_E));
    const QPointer<ChatEntryList> self(this);
    if (menu.exec(at) == exporting && self && entry.isValid()) {
        Q_EMIT exportRequested(entry);
    }
}

QItemSelectionModel::SelectionFlags ChatEntryList::selectionCommand(const QModelIndex &index,
                                                                    const QEvent *event) const
{
    Q_UNUSED(index);
    Q_UNUSED(event);
    return QItemSelectionModel::NoUpdate;
}

void ChatEntryList::keyPressEvent(QKeyEvent *event)
{
    const Qt::KeyboardModifiers modifiers = event->modifiers() & ~Qt::KeypadModifier;
    const QModelIndex current = currentIndex();
    if (event->key() == Qt::Key_E && modifiers == Qt::ControlModifier) {
        if (_isConversation(current)) {
            Q_EMIT exportRequested(current);
        }
        event->accept();
        return;
    }
    if (modifiers == Qt::NoModifier) {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
        case Qt::Key_Select:
            if (current.isValid()) {
                Q_EMIT openRequested(current);
            }
            event->accept();
            return;
        case Qt::Key_Delete:
            if (_isConversation(current)) {
                Q_EMIT deleteRequested(current);
            }
            event->accept();
            return;
        default:
            break;
        }
    }
    QListView::keyPressEvent(event);
}

void ChatEntryList::focusInEvent(QFocusEvent *event)
{
    // Tabbing into the list lands on "New Chat"; the arrows go on from
    // there.
    if ((event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) && model()
        && model()->rowCount() > 0) {
        setCurrentIndex(model()->index(0, 0));
    }
    QListView::focusInEvent(event);
}
