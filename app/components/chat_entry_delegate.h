#pragma once

#include <QStyledItemDelegate>

// Paints an entry of the conversation list: its text on one line, cut with
// an ellipsis, bold when it is the selection, and during a search the
// snippet of a found conversation as a second, smaller line; conversation
// entries leave room at the end for the delete button the sidebar lays
// over them.
class ChatEntryDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    // The delete button's side, and the space at each end of an entry.
    static constexpr int buttonSize = 40;
    static constexpr int horizontalPadding = 16;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override;
};
