#include "app/components/chat_entry_delegate.h"

#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/components/chat_sidebar.h"

#include <QPainter>

QSize ChatEntryDelegate::sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    Q_UNUSED(index);
    return QSize(option.rect.width(), ChatSidebar::rowHeight);
}

void ChatEntryDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const
{
    painter->save();
    if (option.state & QStyle::State_MouseOver) {
        QColor hover = option.palette.color(QPalette::WindowText);
        hover.setAlpha(20);
        painter->fillRect(option.rect, hover);
    }
    if (option.state & QStyle::State_HasFocus) {
        // Where the keyboard is: a ring around the entry.
        QPen ring(option.palette.color(QPalette::WindowText), 2);
        painter->setRenderHint(QPainter::Antialiasing);
        painter->setPen(ring);
        painter->drawRoundedRect(QRectF(option.rect).adjusted(3, 3, -3, -3), 6, 6);
    }
    QFont font = option.font;
    font.setBold(index.data(ChatListModel::IsBoldRole).toBool());
    painter->setFont(font);
    painter->setPen(option.palette.color(QPalette::WindowText));
    const bool newChat = index.data(ChatListModel::IsNewChatRole).toBool();
    QRect text = option.rect.adjusted(horizontalPadding, 0, -horizontalPadding, 0);
    if (!newChat) {
        text.setRight(text.right() - buttonSize);
    }
    const QString elided =
        QFontMetrics(font).elidedText(index.data(Qt::DisplayRole).toString(), Qt::ElideRight, text.width());
    const QString snippet = index.data(ChatSearchModel::SnippetRole).toString();
    if (snippet.isEmpty()) {
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, elided);
    } else {
        const int middle = text.center().y();
        painter->drawText(QRect(text.left(), text.top(), text.width(), middle - text.top()),
                          Qt::AlignBottom | Qt::AlignLeft | Qt::TextSingleLine, elided);
        QFont small = option.font;
        small.setPointSizeF(small.pointSizeF() * 0.85);
        painter->setFont(small);
        QColor dim = option.palette.color(QPalette::WindowText);
        dim.setAlpha(180);
        painter->setPen(dim);
        painter->drawText(QRect(text.left(), middle + 2, text.width(), text.bottom() - middle - 2),
                          Qt::AlignTop | Qt::AlignLeft | Qt::TextSingleLine,
                          QFontMetrics(small).elidedText(snippet, Qt::ElideRight, text.width()));
    }
    painter->restore();
}
