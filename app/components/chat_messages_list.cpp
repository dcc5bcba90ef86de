#include "app/components/chat_messages_list.h"

#include "app/components/message_bubble.h"
#include "utils/app_logger.h"

#include <QEvent>
#include <QFontMetrics>
#include <QScrollBar>
#include <QSet>

#include <algorithm>

struct ChatMessagesList::Item
{
    ChatMessagePtr message;
    // A clipping row in the viewport holding the bubble; both exist only
    // while the item is in or near view.
    QWidget *row = nullptr;
    MessageBubble *bubble = nullptr;
    QSize bubbleSize;
    // The full height of the row (bubble and outer margins), measured at
    // measuredWidth, or estimated.
    int fullHeight = 0;
    int measuredWidth = -1;
    bool measured = false;
    int estimateWidth = -1;
    int estimate = 0;
    // Animation: a growing insertion or a shrinking removal.
    bool leaving = false;
    bool animating = false;
    QElapsedTimer clock;
    // The size factor now, and where the running animation started from.
    qreal progress = 1.0;
    qreal from = 1.0;
    // Where the row was put by the last layout, in viewport coordinates.
    QRect geometry;
};

ChatMessagesList::ChatMessagesList(ChatPtr chat, QWidget *parent) : QAbstractScrollArea(parent), _chat(std::move(chat))
{
    setAccessibleName(QStringLiteral("Messages"));
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    _animationTimer.setInterval(16);
    _animationTimer.setTimerType(Qt::PreciseTimer);
    connect(&_animationTimer, &QTimer::timeout, this, &ChatMessagesList::_advanceAnimations);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, &ChatMessagesList::_onScrollBar);
    _startAfresh();
}

ChatMessagesList::~ChatMessagesList() = default;

ChatMessagePtr ChatMessagesList::itemMessage(int item) const
{
    return _items.at(static_cast<std::size_t>(item))->message;
}

bool ChatMessagesList::isItemLeaving(int item) const
{
    return _items.at(static_cast<std::size_t>(item))->leaving;
}

bool ChatMessagesList::isItemAnimating(int item) const
{
    return _items.at(static_cast<std::size_t>(item))->animating;
}

MessageBubble *ChatMessagesList::itemBubble(int item) const
{
    return _items.at(static_cast<std::size_t>(item))->bubble;
}

QRect ChatMessagesList::itemGeometry(int item) const
{
    const Item &entry = *_items.at(static_cast<std::size_t>(item));
    return entry.row ? entry.geometry : QRect();
}

void ChatMessagesList::setChat(ChatPtr chat)
{
    alog.d(QStringLiteral("ChatMessagesList:didUpdateWidget"));
    if (!chat) {
        return;
    }
    if (!_chat || chat->id != _chat->id) {
        _chat = std::move(chat);
        _startAfresh();
        return;
    }
    _chat = std::move(chat);

    // Insertions and updates, from the oldest message to the newest: each
    // missing one goes to the bottom, so several new ones end up in order.
    const QList<ChatMessagePtr> &messages = _chat->messages();
    for (const ChatMessagePtr &message : messages) {
        const auto found = _shownById.constFind(message->id());
        if (found == _shownById.constEnd()) {
            _reversedMessages.prepend(message);
            _shownById.insert(message->id(), message);
            _insertItem(0);
            continue;
        }
        const ChatMessagePtr &entry = found.value();
        if (entry->markdown() != message->markdown()) {
            entry->setMarkdown(message->markdown());
        }
        if (entry->role() != message->role()) {
            entry->setRole(message->role());
        }
    }

    // Removals of entries the conversation no longer holds.
    QSet<QString> present;
    present.reserve(messages.size());
    for (const ChatMessagePtr &message : messages) {
        present.insert(message->id());
    }
    for (qsizetype i = _reversedMessages.size() - 1; i >= 0; --i) {
        const QString id = _reversedMessages.at(i)->id();
        if (present.contains(id)) {
            continue;
        }
        alog.w(QStringLiteral("WARNING: Removing a message from ChatMessagesList"));
        _reversedMessages.removeAt(i);
        if (std::none_of(_reversedMessages.cbegin(), _reversedMessages.cend(),
                         [&](const ChatMessagePtr &m) { return m->id() == id; })) {
            _shownById.remove(id);
        }
        _removeItem(static_cast<int>(i));
    }
}

void ChatMessagesList::_startAfresh()
{
    for (auto &item : _items) {
        _dematerialise(*item);
    }
    _items.clear();
    _shownById.clear();
    _reversedMessages.clear();
    _animationTimer.stop();
    ++_generation;
    _offset = 0;
    if (_chat) {
        const QList<ChatMessagePtr> &messages = _chat->messages();
        _reversedMessages.reserve(messages.size());
        _items.reserve(static_cast<std::size_t>(messages.size()));
        for (auto it = messages.crbegin(); it != messages.crend(); ++it) {
            _reversedMessages.append(*it);
            _shownById.insert((*it)->id(), *it);
            auto item = std::make_unique<Item>();
            item->message = *it;
            _items.push_back(std::move(item));
        }
    }
    _layout();
}

std::size_t ChatMessagesList::_displayPosition(int index) const
{
    int live = 0;
    for (std::size_t k = 0; k < _items.size(); ++k) {
        if (_items[k]->leaving) {
            continue;
        }
        if (live == index) {
            return k;
        }
        ++live;
    }
    return _items.size();
}

void ChatMessagesList::_insertItem(int index)
{
    auto item = std::make_unique<Item>();
    item->message = _reversedMessages.at(index);
    item->animating = true;
    item->progress = 0.0;
    item->from = 0.0;
    item->clock.start();
    const std::size_t position = _displayPosition(index);
    _items.insert(_items.begin() + static_cast<std::ptrdiff_t>(position), std::move(item));
    if (!_animationTimer.isActive()) {
        _animationTimer.start();
    }
    _layout();
}

void ChatMessagesList::_removeItem(int index)
{
    const std::size_t position = _displayPosition(index);
    if (position >= _items.size()) {
        return;
    }
    Item &item = *_items[position];
    // A removal shrinks from the size the item has now.
    item.leaving = true;
    item.animating = true;
    item.from = item.progress;
    item.clock.start();
    if (!_animationTimer.isActive()) {
        _animationTimer.start();
    }
    _layout();
}

void ChatMessagesList::_advanceAnimations()
{
    bool any = false;
    for (auto it = _items.begin(); it != _items.end();) {
        Item &item = **it;
        if (!item.animating) {
            ++it;
            continue;
        }
        const qreal t = std::clamp(qreal(item.clock.elapsed()) / animationDuration, qreal(0), qreal(1));
        if (item.leaving) {
            item.progress = item.from * (1.0 - t);
            if (t >= 1.0) {
                _dematerialise(item);
                it = _items.erase(it);
                continue;
            }
        } else {
            item.progress = item.from + (1.0 - item.from) * t;
            if (t >= 1.0) {
                item.progress = 1.0;
                item.animating = false;
            }
        }
        any = any || item.animating;
        ++it;
    }
    if (!any) {
        _animationTimer.stop();
    }
    _layout();
}

int ChatMessagesList::_estimatedHeight(Item &item, int width) const
{
    if (item.estimateWidth == width) {
        return item.estimate;
    }
    const QFontMetrics metrics(font());
    const int textWidth = std::max(40, width - 2 * horizontalMargin - 2 * MessageBubble::padding);
    const int charsPerLine = std::max(1, textWidth / std::max(1, metrics.averageCharWidth()));
    // Guessed from the text's length and line breaks, without converting a
    // text that is only held as UTF-8 (most of a long conversation is
    // never shown).
    const ChatMessage::TextExtent text = item.message->textExtent();
    const qsizetype lines = text.lineBreaks + 1 + text.length / charsPerLine;
    item.estimate = static_cast<int>(std::min<qsizetype>(lines * metrics.lineSpacing(), 1'000'000))
        + 2 * MessageBubble::padding + 2 * verticalMargin;
    item.estimateWidth = width;
    return item.estimate;
}

void ChatMessagesList::_materialise(Item &item, int width)
{
    if (!item.row) {
        item.row = new QWidget(viewport());
        item.bubble = new MessageBubble(item.message, item.row);
        connect(item.bubble, &MessageBubble::contentChanged, this, [this, bubble = item.bubble] {
            for (auto &entry : _items) {
                if (entry->bubble == bubble) {
                    entry->measured = false;
                }
            }
            _layout();
        });
        item.bubble->setMarkedWords(_markedWords);
        item.row->show();
        item.bubble->show();
        item.measured = false;
    }
    if (!item.measured || item.measuredWidth != width) {
        item.bubbleSize = item.bubble->sizeFor(std::max(1, width - 2 * horizontalMargin));
        item.fullHeight = item.bubbleSize.height() + 2 * verticalMargin;
        item.measuredWidth = width;
        item.measured = true;
    }
}

void ChatMessagesList::setMarkedWords(const QStringList &foldedWords)
{
    if (foldedWords == _markedWords) {
        return;
    }
    _markedWords = foldedWords;
    for (const auto &item : _items) {
        if (item->bubble) {
            item->bubble->setMarkedWords(_markedWords);
        }
    }
}

void ChatMessagesList::_dematerialise(Item &item)
{
    delete item.row;
    item.row = nullptr;
    item.bubble = nullptr;
}

void ChatMessagesList::_layout()
{
    if (_inLayout) {
        _layoutAgain = true;
        return;
    }
    _inLayout = true;
    do {
        _layoutAgain = false;
        const int width = viewport()->width();
        const int height = viewport()->height();
        // Items within one screen above and below the view exist as widgets.
        const int low = _offset - height;
        const int high = _offset + 2 * height;

        int bottom = endPadding;
        std::vector<std::pair<int, int>> spans(_items.size());
        for (std::size_t k = 0; k < _items.size(); ++k) {
            Item &item = *_items[k];
            int full = item.measured ? item.fullHeight : _estimatedHeight(item, width);
            int slot = static_cast<int>(full * item.progress);
            if (bottom + slot >= low && bottom <= high) {
                _materialise(item, width);
                full = item.fullHeight;
                slot = static_cast<int>(full * item.progress);
            } else if (item.row) {
                _dematerialise(item);
            }
            spans[k] = {bottom, slot};
            bottom += slot;
        }
        const int total = bottom + endPadding;
        _maxOffset = std::max(0, total - height);
        _offset = std::clamp(_offset, 0, _maxOffset);

        _settingScrollBar = true;
        verticalScrollBar()->setRange(0, _maxOffset);
        verticalScrollBar()->setPageStep(height);
        verticalScrollBar()->setSingleStep(std::max(1, fontMetrics().lineSpacing() * 3));
        verticalScrollBar()->setValue(_maxOffset - _offset);
        _settingScrollBar = false;

        for (std::size_t k = 0; k < _items.size(); ++k) {
            Item &item = *_items[k];
            if (!item.row) {
                continue;
            }
            const auto [from, slot] = spans[k];
            const int top = height + _offset - from - slot;
            item.geometry = QRect(0, top, width, slot);
            item.row->setGeometry(item.geometry);
            const QSize size = item.bubbleSize;
            const int x = item.bubble->alignsRight() ? width - horizontalMargin - size.width() : horizontalMargin;
            // Growing items are cut at their bottom; leaving ones shrink
            // towards their middle.
            const int y = item.leaving ? verticalMargin + (slot - item.fullHeight) / 2 : verticalMargin;
            item.bubble->setGeometry(x, y, size.width(), size.height());
        }
    } while (_layoutAgain);
    _inLayout = false;
}

void ChatMessagesList::_onScrollBar(int value)
{
    if (_settingScrollBar) {
        return;
    }
    _offset = _maxOffset - value;
    _layout();
}

void ChatMessagesList::scrollContentsBy(int dx, int dy)
{
    // Scrolling places the rows anew (see _onScrollBar).
    Q_UNUSED(dx);
    Q_UNUSED(dy);
}

void ChatMessagesList::resizeEvent(QResizeEvent *event)
{
    QAbstractScrollArea::resizeEvent(event);
    _layout();
}

bool ChatMessagesList::viewportEvent(QEvent *event)
{
    if (event->type() == QEvent::FontChange || event->type() == QEvent::StyleChange) {
        for (auto &item : _items) {
            item->measured = false;
            item->estimateWidth = -1;
        }
        _layout();
    }
    return QAbstractScrollArea::viewportEvent(event);
}
