#include "app/components/chat_search_field.h"

#include <QKeyEvent>

namespace {

bool isPlainEscape(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

} // namespace

bool ChatSearchField::event(QEvent *event)
{
    if (event->type() == QEvent::ShortcutOverride && isPlainEscape(static_cast<QKeyEvent *>(event))
        && !text().isEmpty()) {
        event->accept();
        return true;
    }
    return QLineEdit::event(event);
}

void ChatSearchField::keyPressEvent(QKeyEvent *event)
{
    if (isPlainEscape(event) && !text().isEmpty()) {
        clear();
        event->accept();
        return;
    }
    if (event->key() == Qt::Key_Down && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        Q_EMIT toEntriesRequested();
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}
