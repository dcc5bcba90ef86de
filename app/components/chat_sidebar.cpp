#include "app/components/chat_sidebar.h"

#include "app/components/chat_colors.h"
#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "utils/async.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QEasingCurve>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QShortcut>
#include <QStyledItemDelegate>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <functional>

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
// is the selection, and during a search the snippet of a found
// conversation as a second, smaller line; conversation entries leave room
// for their delete button at the end, and put it there.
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
};

// The list of entries. Its one selected entry is the open one: what the
// user does never selects directly, it opens an entry, and the selection
// follows the store. The keyboard moves the current entry without opening
// it; Enter or Space opens it, Delete deletes its conversation and Ctrl+E
// exports it. A conversation's context menu exports it too.
class EntryList : public QListView
{
public:
    EntryList(std::function<void(const QModelIndex &)> open, std::function<void(const QModelIndex &)> remove,
              QWidget *parent)
        : QListView(parent), _open(std::move(open)), _remove(std::move(remove))
    {
    }

    std::function<void(const QModelIndex &)> exportEntry;

protected:
    void contextMenuEvent(QContextMenuEvent *event) override
    {
        const bool mouse = event->reason() == QContextMenuEvent::Mouse;
        const QModelIndex index = mouse ? indexAt(event->pos()) : currentIndex();
        if (!index.isValid() || index.data(ChatListModel::IsNewChatRole).toBool() || !exportEntry) {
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
        const QPointer<EntryList> self(this);
        if (menu.exec(at) == exporting && self && entry.isValid()) {
            exportEntry(entry);
        }
    }

    QItemSelectionModel::SelectionFlags selectionCommand(const QModelIndex &index, const QEvent *event) const override
    {
        Q_UNUSED(index);
        Q_UNUSED(event);
        return QItemSelectionModel::NoUpdate;
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        const bool plain = (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
        const QModelIndex current = currentIndex();
        if (event->key() == Qt::Key_E && (event->modifiers() & ~Qt::KeypadModifier) == Qt::ControlModifier) {
            if (current.isValid() && !current.data(ChatListModel::IsNewChatRole).toBool() && exportEntry) {
                exportEntry(current);
            }
            event->accept();
            return;
        }
        if (plain) {
            switch (event->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
            case Qt::Key_Space:
            case Qt::Key_Select:
                if (current.isValid()) {
                    _open(current);
                }
                event->accept();
                return;
            case Qt::Key_Delete:
                if (current.isValid() && !current.data(ChatListModel::IsNewChatRole).toBool()) {
                    _remove(current);
                }
                event->accept();
                return;
            default:
                break;
            }
        }
        QListView::keyPressEvent(event);
    }

    void focusInEvent(QFocusEvent *event) override
    {
        // Tabbing into the list lands on "New Chat"; the arrows go on from
        // there.
        if ((event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason) && model()
            && model()->rowCount() > 0) {
            setCurrentIndex(model()->index(0, 0));
        }
        QListView::focusInEvent(event);
    }

private:
    std::function<void(const QModelIndex &)> _open;
    std::function<void(const QModelIndex &)> _remove;
};

bool isPlainEscape(const QKeyEvent *event)
{
    return event->key() == Qt::Key_Escape && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier;
}

// The search field. While it holds text, Esc is its own: it empties the
// field, and the window's Esc waits (the field claims the key the way Qt
// asks widgets before shortcuts, by accepting its ShortcutOverride). Down
// moves the keyboard to the entries.
class SearchField : public QLineEdit
{
public:
    using QLineEdit::QLineEdit;

    std::function<void()> toEntries;

protected:
    bool event(QEvent *event) override
    {
        if (event->type() == QEvent::ShortcutOverride && isPlainEscape(static_cast<QKeyEvent *>(event))
            && !text().isEmpty()) {
            event->accept();
            return true;
        }
        return QLineEdit::event(event);
    }

    void keyPressEvent(QKeyEvent *event) override
    {
        if (isPlainEscape(event) && !text().isEmpty()) {
            clear();
            event->accept();
            return;
        }
        if (event->key() == Qt::Key_Down && (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier && toEntries) {
            toEntries();
            event->accept();
            return;
        }
        QLineEdit::keyPressEvent(event);
    }
};

} // namespace

const QString ChatSidebar::searchText = QStringLiteral("Search chats");
const QString ChatSidebar::exportActionText = QStringLiteral("Export as Markdown\u2026");

ChatSidebar::ChatSidebar(ChatHistory &history, QWidget *parent) : QWidget(parent), _history(history)
{
    setObjectName(QStringLiteral("chatSidebar"));
    setAutoFillBackground(true);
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
    auto *searchField = new SearchField(top);
    searchField->setObjectName(QStringLiteral("searchChats"));
    searchField->setPlaceholderText(searchText);
    searchField->setAccessibleName(searchText);
    searchField->setClearButtonEnabled(true);
    _searchField = searchField;
    topLayout->addWidget(_searchField, 1);
    topLayout->addStretch(0);
    layout->addWidget(top);

    _divider = new QWidget(this);
    _divider->setFixedHeight(1);
    _divider->setAutoFillBackground(true);
    layout->addWidget(_divider);

    // Made before the list model, so that it has forgotten a changed
    // conversation before the list hears of the change.
    _search = new ChatSearch(_history, this);
    _model = new ChatListModel(_history, this);
    // It takes the list model only while a search is shown: until then a
    // change of the store costs the list what it did without it.
    _searchModel = new ChatSearchModel(_history, *_search, this);
    _list = new EntryList([this](const QModelIndex &index) { _activate(index); },
                          [this](const QModelIndex &index) {
                              _deleteChat(index.data(ChatListModel::ChatIdRole).toString());
                          },
                          this);
    _list->setObjectName(QStringLiteral("chatList"));
    _list->setAccessibleName(QStringLiteral("Chats"));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setUniformItemSizes(true);
    // One selected entry, the open one: assistive technology reads it as
    // selected, and selecting an entry there opens it.
    _list->setSelectionMode(QAbstractItemView::SingleSelection);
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
    static_cast<EntryList *>(_list)->exportEntry = [this](const QModelIndex &index) {
        _exportChat(index.data(ChatListModel::ChatIdRole).toString());
    };
    searchField->toEntries = [this] {
        QAbstractItemModel *shown = shownModel();
        _list->setFocus(Qt::OtherFocusReason);
        _list->setCurrentIndex(shown->index(shown->rowCount() > 1 ? 1 : 0, 0));
    };
    connect(_searchField, &QLineEdit::textChanged, this, &ChatSidebar::_onSearchChanged);
    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &ChatSidebar::_focusSearch);

    connect(_toggle, &QToolButton::clicked, this, &ChatSidebar::_toggleSidebar);
    connect(_list, &QListView::clicked, this, &ChatSidebar::_activate);
    connect(_list, &QListView::activated, this, &ChatSidebar::_activate);
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatSidebar::_syncRowButtons);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::rowsRemoved, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::rowsMoved, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::modelReset, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::dataChanged, this, &ChatSidebar::_scheduleRowButtons);
    connect(_model, &QAbstractItemModel::rowsInserted, this, &ChatSidebar::_syncSelection);
    connect(_model, &QAbstractItemModel::rowsRemoved, this, &ChatSidebar::_syncSelection);
    connect(_model, &QAbstractItemModel::rowsMoved, this, &ChatSidebar::_syncSelection);
    connect(_model, &QAbstractItemModel::modelReset, this, &ChatSidebar::_syncSelection);
    connect(_model, &QAbstractItemModel::dataChanged, this, &ChatSidebar::_syncSelection);
    // The search model's own changes: a new query, and the store's changes
    // as they reach a search.
    for (const auto &follow : {&ChatSidebar::_scheduleRowButtons, &ChatSidebar::_syncSelection}) {
        connect(_searchModel, &QAbstractItemModel::rowsInserted, this, follow);
        connect(_searchModel, &QAbstractItemModel::rowsRemoved, this, follow);
        connect(_searchModel, &QAbstractItemModel::rowsMoved, this, follow);
        connect(_searchModel, &QAbstractItemModel::modelReset, this, follow);
        connect(_searchModel, &QAbstractItemModel::layoutChanged, this, follow);
    }
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ChatSidebar::_onSelectionChanged);

    _widthAnimation.setDuration(animationDuration);
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    _widthAnimation.setEasingCurve(easeInOut);
    connect(&_widthAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedWidth(value.toInt()); });

    _applyColors();
    _applyExpanded();
    _syncSelection();
    _list->setCurrentIndex(_model->index(0));
    _scheduleRowButtons();
}

void ChatSidebar::_applyColors()
{
    if (_applyingColors || !_toggle || !_divider) {
        return;
    }
    _applyingColors = true;
    // The colours of the palette around the sidebar: its own has the
    // container colours set below.
    const ChatColors colors = ChatColors::around(this);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, colors.secondaryContainer);
    colours.setColor(QPalette::WindowText, colors.onSecondaryContainer);
    colours.setColor(QPalette::Base, colors.secondaryContainer);
    colours.setColor(QPalette::Text, colors.onSecondaryContainer);
    setPalette(colours);
    QPalette dividerColours = _divider->palette();
    dividerColours.setColor(QPalette::Window, palette().color(QPalette::Mid));
    _divider->setPalette(dividerColours);
    const QColor iconColor = palette().color(QPalette::WindowText);
    _toggle->setIcon(drawnIcon(_isExpanded ? Glyph::ChevronLeft : Glyph::ChevronRight, iconColor));
    for (QToolButton *button : std::as_const(_rowButtons)) {
        button->setIcon(drawnIcon(Glyph::Bin, iconColor));
    }
    _applyingColors = false;
}

void ChatSidebar::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::ParentChange) {
        _applyColors();
    }
    QWidget::changeEvent(event);
}

QAbstractItemModel *ChatSidebar::shownModel() const
{
    return _list->model();
}

QModelIndex ChatSidebar::_shownIndex(int row) const
{
    const QModelIndex index = _model->index(row);
    return shownModel() == _model ? index : _searchModel->mapFromSource(index);
}

void ChatSidebar::_syncSelection()
{
    QItemSelectionModel *selection = _list->selectionModel();
    // During a search the open conversation may not be among the entries.
    const QModelIndex open = _shownIndex(_model->selectedRow());
    const QModelIndexList wanted = open.isValid() ? QModelIndexList{open} : QModelIndexList{};
    if (selection->selectedIndexes() == wanted) {
        return;
    }
    _syncingSelection = true;
    if (open.isValid()) {
        selection->select(open, QItemSelectionModel::ClearAndSelect);
    } else {
        selection->clearSelection();
    }
    _syncingSelection = false;
}

void ChatSidebar::_onSelectionChanged(const QItemSelection &selected)
{
    if (_syncingSelection) {
        return;
    }
    // Selected from outside (assistive technology): open that entry. The
    // selection then follows the store; what the store did not take is put
    // back.
    const QModelIndexList chosen = selected.indexes();
    if (!chosen.isEmpty() && chosen.first() != _shownIndex(_model->selectedRow())) {
        _activate(chosen.first());
    }
    _syncSelection();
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
    _searchField->setVisible(_isExpanded);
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

void ChatSidebar::_exportChat(const QString &chatId)
{
    const QList<ChatPtr> chats = _history.chats();
    const auto found =
        std::find_if(chats.cbegin(), chats.cend(), [&chatId](const ChatPtr &chat) { return chat->id == chatId; });
    if (found != chats.cend()) {
        _exporter.exportChat(this, *found);
    }
}

void ChatSidebar::_focusSearch()
{
    if (!_isExpanded) {
        _toggleSidebar();
    }
    _searchField->setFocus(Qt::ShortcutFocusReason);
    _searchField->selectAll();
}

void ChatSidebar::_onSearchChanged(const QString &text)
{
    _searchModel->setQuery(text);
    if (_searchModel->isSearching()) {
        if (!_searchModel->sourceModel()) {
            _searchModel->setSourceModel(_model);
        }
        _showModel(_searchModel);
    } else {
        _showModel(_model);
        _searchModel->setSourceModel(nullptr);
        // The whole list again, at the open entry.
        const QModelIndex open = _model->index(_model->selectedRow());
        _list->setCurrentIndex(open);
        _list->scrollTo(open);
    }
    if (_searchModel->words() != _searchWords) {
        _searchWords = _searchModel->words();
        Q_EMIT searchWordsChanged(_searchWords);
    }
}

void ChatSidebar::_showModel(QAbstractItemModel *model)
{
    if (_list->model() == model) {
        return;
    }
    QItemSelectionModel *previous = _list->selectionModel();
    _list->setModel(model);
    delete previous;
    // Assistive technology reads the entries anew.
    QAccessibleTableModelChangeEvent reset(_list, QAccessibleTableModelChangeEvent::ModelReset);
    QAccessible::updateAccessibility(&reset);
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ChatSidebar::_onSelectionChanged);
    _syncSelection();
    _scheduleRowButtons();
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
    QAbstractItemModel *shown = shownModel();
    QList<QPersistentModelIndex> rows;
    if (_isExpanded && shown->rowCount() > 1) {
        const QModelIndex first = _list->indexAt(QPoint(1, area.top() + 1));
        QModelIndex last = _list->indexAt(QPoint(1, area.bottom() - 1));
        if (!last.isValid()) {
            last = shown->index(shown->rowCount() - 1, 0);
        }
        for (int row = std::max(1, first.isValid() ? first.row() : 0); row <= last.row(); ++row) {
            rows.append(QPersistentModelIndex(shown->index(row, 0)));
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
    // The search index is made once the window has its first frame: a
    // search then finds it ready, and the start-up does not wait for it.
    if (!_indexStarted) {
        _indexStarted = true;
        QTimer::singleShot(0, _search, &ChatSearch::buildIndexInBackground);
    }
    QWidget::paintEvent(event);
    QPainter painter(this);
    painter.fillRect(QRect(width() - 1, 0, 1, height()), palette().color(QPalette::Mid));
}
