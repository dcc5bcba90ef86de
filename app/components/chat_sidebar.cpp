#include "app/components/chat_sidebar.h"

#include "app/components/chat_colors.h"
#include "app/components/chat_entry_delegate.h"
#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/components/painted_icons.h"
#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "utils/async.h"

#include <QAccessible>
#include <QEasingCurve>
#include <QEvent>
#include <QPainter>
#include <QScrollBar>
#include <QShortcut>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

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
    layout->addWidget(_buildTopRow());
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
    layout->addWidget(_buildList(), 1);
    // Holds the top row up while the list is hidden.
    layout->addStretch(0);
    _followModels();
    _setUpWidthAnimation();

    _applyColors();
    _applyExpanded();
    _syncSelection();
    _list->setCurrentIndex(_model->index(0));
    _scheduleRowButtons();
}

QWidget *ChatSidebar::_buildTopRow()
{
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
    _searchField = new ChatSearchField(top);
    _searchField->setObjectName(QStringLiteral("searchChats"));
    _searchField->setPlaceholderText(searchText);
    _searchField->setAccessibleName(searchText);
    _searchField->setClearButtonEnabled(true);
    topLayout->addWidget(_searchField, 1);
    topLayout->addStretch(0);

    connect(_toggle, &QToolButton::clicked, this, &ChatSidebar::_toggleSidebar);
    connect(_searchField, &QLineEdit::textChanged, this, &ChatSidebar::_onSearchChanged);
    connect(_searchField, &ChatSearchField::toEntriesRequested, this, [this] {
        QAbstractItemModel *shown = shownModel();
        _list->setFocus(Qt::OtherFocusReason);
        _list->setCurrentIndex(shown->index(shown->rowCount() > 1 ? 1 : 0, 0));
    });
    auto *find = new QShortcut(QKeySequence::Find, this);
    connect(find, &QShortcut::activated, this, &ChatSidebar::_focusSearch);
    return top;
}

QWidget *ChatSidebar::_buildList()
{
    _list = new ChatEntryList(this);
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
    _list->setItemDelegate(new ChatEntryDelegate(_list));
    _list->viewport()->setAutoFillBackground(false);
    _list->setModel(_model);
    _list->viewport()->installEventFilter(this);

    const auto chatIdOf = [](const QModelIndex &index) { return index.data(ChatListModel::ChatIdRole).toString(); };
    connect(_list, &ChatEntryList::openRequested, this, &ChatSidebar::_activate);
    connect(_list, &ChatEntryList::deleteRequested, this,
            [this, chatIdOf](const QModelIndex &index) { _deleteChat(chatIdOf(index)); });
    connect(_list, &ChatEntryList::exportRequested, this,
            [this, chatIdOf](const QModelIndex &index) { _exportChat(chatIdOf(index)); });
    connect(_list, &QListView::clicked, this, &ChatSidebar::_activate);
    connect(_list, &QListView::activated, this, &ChatSidebar::_activate);
    connect(_list->verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatSidebar::_syncRowButtons);
    connect(_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, &ChatSidebar::_onSelectionChanged);
    return _list;
}

void ChatSidebar::_followModels()
{
    // The row buttons and the selection follow the store's changes as the
    // list model reports them and, during a search, the search model's own
    // (a new query, and the store's changes as they reach a search).
    for (const auto &follow : {&ChatSidebar::_scheduleRowButtons, &ChatSidebar::_syncSelection}) {
        connect(_model, &QAbstractItemModel::rowsInserted, this, follow);
        connect(_model, &QAbstractItemModel::rowsRemoved, this, follow);
        connect(_model, &QAbstractItemModel::rowsMoved, this, follow);
        connect(_model, &QAbstractItemModel::modelReset, this, follow);
        connect(_model, &QAbstractItemModel::dataChanged, this, follow);
        connect(_searchModel, &QAbstractItemModel::rowsInserted, this, follow);
        connect(_searchModel, &QAbstractItemModel::rowsRemoved, this, follow);
        connect(_searchModel, &QAbstractItemModel::rowsMoved, this, follow);
        connect(_searchModel, &QAbstractItemModel::modelReset, this, follow);
        connect(_searchModel, &QAbstractItemModel::layoutChanged, this, follow);
    }
}

void ChatSidebar::_setUpWidthAnimation()
{
    _widthAnimation.setDuration(animationDuration);
    QEasingCurve easeInOut(QEasingCurve::BezierSpline);
    easeInOut.addCubicBezierSegment(QPointF(0.42, 0.0), QPointF(0.58, 1.0), QPointF(1.0, 1.0));
    _widthAnimation.setEasingCurve(easeInOut);
    connect(&_widthAnimation, &QVariantAnimation::valueChanged, this,
            [this](const QVariant &value) { setFixedWidth(value.toInt()); });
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
    QPalette ownPalette = palette();
    ownPalette.setColor(QPalette::Window, colors.secondaryContainer);
    ownPalette.setColor(QPalette::WindowText, colors.onSecondaryContainer);
    ownPalette.setColor(QPalette::Base, colors.secondaryContainer);
    ownPalette.setColor(QPalette::Text, colors.onSecondaryContainer);
    setPalette(ownPalette);
    QPalette dividerColors = _divider->palette();
    dividerColors.setColor(QPalette::Window, palette().color(QPalette::Mid));
    _divider->setPalette(dividerColors);
    const QColor iconColor = palette().color(QPalette::WindowText);
    _toggle->setIcon(_isExpanded ? PaintedIcons::chevronLeft(iconColor) : PaintedIcons::chevronRight(iconColor));
    for (QToolButton *button : std::as_const(_rowButtons)) {
        button->setIcon(PaintedIcons::bin(iconColor));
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
    _toggle->setIcon(_isExpanded ? PaintedIcons::chevronLeft(iconColor) : PaintedIcons::chevronRight(iconColor));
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
        button->setIcon(PaintedIcons::bin(iconColor));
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
        constexpr int size = ChatEntryDelegate::buttonSize;
        const QPoint topLeft = _list->viewport()->mapTo(
            this, QPoint(row.right() - ChatEntryDelegate::horizontalPadding / 2 - size + 1,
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
