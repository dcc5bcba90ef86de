#include "app/components/chat_sidebar.h"

#include "app/components/chat_colors.h"
#include "app/components/chat_list_model.h"
#include "app/models/chat_history.h"
#include "utils/async.h"

#include <QEasingCurve>
#include <QEvent>
#include <QListView>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

enum class Glyph { ChevronLeft, ChevronRight, Bin };

QIcon drawnIcon(Glyph glyph, const QColor &color)
{
    const int size = 48;
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(size / 24.0, size / 24.0);
    if (glyph == Glyph::Bin) {
        // A bin: lid, handle and can with two slots.
        QPainterPath path;
        path.addRect(QRectF(5, 5.5, 14, 1.8));
        path.addRect(QRectF(9.5, 3.5, 5, 2));
        QPainterPath can;
        can.moveTo(6.5, 8);
        can.lineTo(17.5, 8);
        can.lineTo(16.5, 20.5);
        can.lineTo(7.5, 20.5);
        can.closeSubpath();
        QPainterPath slots;
        slots.addRect(QRectF(9.6, 10, 1.4, 8.5));
        slots.addRect(QRectF(13, 10, 1.4, 8.5));
        path.addPath(can.subtracted(slots));
        painter.fillPath(path, color);
    } else {
        QPen pen(color, 2.2);
        pen.setCapStyle(Qt::RoundCap);
        pen.setJoinStyle(Qt::RoundJoin);
        painter.setPen(pen);
        if (glyph == Glyph::ChevronLeft) {
            painter.drawPolyline(QPolygonF({QPointF(14.5, 6), QPointF(8.5, 12), QPointF(14.5, 18)}));
        } else {
            painter.drawPolyline(QPolygonF({QPointF(9.5, 6), QPointF(15.5, 12), QPointF(9.5, 18)}));
        }
    }
    painter.end();
    return QIcon(pixmap);
}

// Paints an entry: its text on one line, cut with an ellipsis, bold when it
// is the selection; conversation entries leave room for their delete
// button at the end, and put it there.
class EntryDelegate : public QStyledItemDelegate
{
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    static constexpr int buttonSize = 40;
    static constexpr int horizontalPadding = 16;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        Q_UNUSED(index);
        return QSize(option.rect.width(), ChatSidebar::rowHeight);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        painter->save();
        if (option.state & QStyle::State_MouseOver) {
            QColor hover = option.palette.color(QPalette::WindowText);
            hover.setAlpha(20);
            painter->fillRect(option.rect, hover);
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
        painter->drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, elided);
        painter->restore();
    }
};

} // namespace

ChatSidebar::ChatSidebar(ChatHistory &history, QWidget *parent) : QWidget(parent), _history(history)
{
    setObjectName(QStringLiteral("chatSidebar"));
    const ChatColors colors = ChatColors::of(this);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colors.secondaryContainer);
    colours.setColor(QPalette::WindowText, colors.onSecondaryContainer);
    colours.setColor(QPalette::Base, colors.secondaryContainer);
    colours.setColor(QPalette::Text, colors.onSecondaryContainer);
    setPalette(colours);
    setFixedWidth(expandedWidth);

    auto *layout = new QVBoxLayout(this);
    // The separator along the right edge is painted in the last pixel.
    layout->setContentsMargins(0, 0, 1, 0);
    layout->setSpacing(0);

    auto *top = new QWidget(this);
    top->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *topLayout = new QHBoxLayout(top);
    topLayout->setContentsMargins(4, 4, 4, 4);
    _toggle = new QToolButton(top);
    _toggle->setObjectName(QStringLiteral("sidebarToggle"));
    _toggle->setAutoRaise(true);
    _toggle->setIconSize(QSize(24, 24));
    _toggle->setFixedSize(48, 48);
    topLayout->addWidget(_toggle);
    topLayout->addStretch(1);
    layout->addWidget(top);

    _divider = new QWidget(this);
    _divider->setFixedHeight(1);
    _divider->setAutoFillBackground(true);
    QPalette dividerColours = _divider->palette();
    dividerColours.setColor(QPalette::Window, palette().color(QPalette::Mid));
    _divider->setPalette(dividerColours);
    layout->addWidget(_divider);

    _model = new ChatListModel(_history, this);
    _list = new QListView(this);
    _list->setObjectName(QStringLiteral("chatList"));
    _list->setAccessibleName(QStringLiteral("Chats"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(true);
    _list->setSelectionMode(QAbstractItemView::NoSelection);
    _list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    _list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    _list->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    _list->setMouseTracking(true);
    _list->setItemDelegate(new EntryDelegate(_list));
    _list->viewport()->setAutoFillBackground(false);
    _list->setModel(_model);
    layout->addWidget(_list, 1);
    // Holds the top row up while the list is hidden.
    layout->addStretch(0);
    _list->viewport()->installEventFilter(this);

    connect(_toggle, &QToolButton::clicked, this, &ChatSidebar::_toggleSidebar);
    connect(_list, &QListView::clicked, this, &ChatSidebar::_activate);
    connect(_list, &QListView::activated, this, &ChatSidebar::_activate);
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatSidebar::_syncRowButtons);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::rowsRemoved, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::rowsMoved, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::modelReset, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::dataChanged, this, &ChatSidebar::_scheduleRowButtons);

    _widthAnimation.setDuration(animationDuration);
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    _widthAnimation.setEasingCurve(easeInOut);
    connect(&_widthAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedWidth(value.toInt()); });

    _applyExpanded();
    _scheduleRowButtons();
}

void ChatSidebar::_toggleSidebar()
{
    _isExpanded = !_isExpanded;
    const int target = _isExpanded ? expandedWidth : collapsedWidth;
    _widthAnimation.stop();
    _widthAnimation.setStartValue(width());
    _widthAnimation.setEndValue(target);
    _widthAnimation.start();
    _applyExpanded();
}

void ChatSidebar::_applyExpanded()
{
    const QColor iconColor = palette().color(QPalette::WindowText);
    const QString tip = _isExpanded ? QStringLiteral("Collapse sidebar") : QStringLiteral("Expand sidebar");
    _toggle->setIcon(drawnIcon(_isExpanded ? Glyph::ChevronLeft : Glyph::ChevronRight, iconColor));
    _toggle->setToolTip(tip);
    _toggle->setAccessibleName(tip);
    // The list goes and comes at once, not at the end of the animation.
    _list->setVisible(_isExpanded);
    _syncRowButtons();
}

void ChatSidebar::_activate(const QModelIndex &index)
{
    if (!index.isValid()) {
        return;
    }
    const QString chatId = index.data(ChatListModel::ChatIdRole).toString();
    launchDetached(_history.selectChat(chatId), QStringLiteral("selectChat"));
}

void ChatSidebar::_deleteChat(const QString &chatId)
{
    launchDetached(_history.deleteChat(chatId), QStringLiteral("deleteChat"));
}

void ChatSidebar::_scheduleRowButtons()
{
    if (_rowButtonsPending) {
        return;
    }
    _rowButtonsPending = true;
    QTimer::singleShot(0, this, [this] {
        _rowButtonsPending = false;
        _syncRowButtons();
    });
}

void ChatSidebar::_syncRowButtons()
{
    // The buttons are the sidebar's own children laid over the list (not
    // widgets inside it), so assistive technology lists them too.
    const QRect area = _list->viewport()->rect();
    QList<QPersistentModelIndex> rows;
    if (_isExpanded && _model->rowCount() > 1) {
        const QModelIndex first = _list->indexAt(QPoint(1, area.top() + 1));
        QModelIndex last = _list->indexAt(QPoint(1, area.bottom() - 1));
        if (!last.isValid()) {
            last = _model->index(_model->rowCount() - 1);
        }
        for (int row = std::max(1, first.isValid() ? first.row() : 0); row <= last.row(); ++row) {
            rows.append(QPersistentModelIndex(_model->index(row)));
        }
    }
    const QColor iconColor = palette().color(QPalette::WindowText);
    while (_rowButtons.size() < rows.size()) {
        auto *button = new QToolButton(this);
        button->setObjectName(QStringLiteral("deleteChatButton"));
        button->setAutoRaise(true);
        button->setIcon(drawnIcon(Glyph::Bin, iconColor));
        button->setIconSize(QSize(22, 22));
        button->setToolTip(QStringLiteral("Delete chat"));
        button->setAccessibleName(QStringLiteral("Delete chat"));
        const int slot = static_cast<int>(_rowButtons.size());
        connect(button, &QToolButton::clicked, this, [this, slot] {
            const QPersistentModelIndex index = _buttonRows.value(slot);
            if (index.isValid()) {
                _deleteChat(index.data(ChatListModel::ChatIdRole).toString());
            }
        });
        _rowButtons.append(button);
    }
    for (qsizetype slot = 0; slot < _rowButtons.size(); ++slot) {
        QToolButton *button = _rowButtons.at(slot);
        const QRect row = slot < rows.size() ? _list->visualRect(rows.at(slot)) : QRect();
        if (row.isEmpty() || !row.intersects(area)) {
            button->hide();
            continue;
        }
        constexpr int size = EntryDelegate::buttonSize;
        const QPoint topLeft = _list->viewport()->mapTo(
            this, QPoint(row.right() - EntryDelegate::horizontalPadding / 2 - size + 1,
                         row.top() + (row.height() - size) / 2));
        button->setGeometry(QRect(topLeft, QSize(size, size)));
        // Which conversation the button deletes, for those who cannot see.
        button->setAccessibleDescription(rows.at(slot).data(Qt::DisplayRole).toString());
        button->show();
        button->raise();
    }
    _buttonRows = rows;
}

bool ChatSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == _list->viewport() && (event->type() == QEvent::Resize || event->type() == QEvent::Move)) {
        _scheduleRowButtons();
    }
    return QWidget::eventFilter(watched, event);
}

void ChatSidebar::paintEvent(QPaintEvent *event)
{
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.fillRect(QRect(width() - 1, 0, 1, height()), palette().color(QPalette::Mid));
}
