#pragma once

#include "app/models/chat.h"

#include <QAbstractScrollArea>
#include <QElapsedTimer>
#include <QHash>
#include <QTimer>

#include <memory>
#include <vector>

class MessageBubble;

// The messages of one conversation as a list of bubbles, newest at the
// bottom. It is handed the conversation again after every change of the
// store and turns the difference into animated insertions (growing from
// their top) and removals (shrinking to their middle) and in-place updates,
// matching messages by identifier. Showing another conversation starts a
// new list at once, without animations. The list never scrolls by itself:
// its position is kept as the distance from its bottom end.
//
// Only the bubbles in and near the visible part exist as widgets; the other
// entries are placeholders of an estimated height until they are scrolled
// near, so a long conversation costs what fits on the screen.
class ChatMessagesList : public QAbstractScrollArea
{
    Q_OBJECT

public:
    // One duration for insertions and removals.
    static constexpr int animationDuration = 300;
    // Empty space at the top and bottom ends of the list.
    static constexpr int endPadding = 10;
    static constexpr int horizontalMargin = 12;
    static constexpr int verticalMargin = 6;

    explicit ChatMessagesList(ChatPtr chat, QWidget *parent = nullptr);
    ~ChatMessagesList() override;

    ChatPtr chat() const { return _chat; }
    // Shows the conversation as it is now: a new list for another
    // conversation, otherwise the reconciliation of the entries shown.
    void setChat(ChatPtr chat);

    // The entries, newest first (the same objects as the conversation's).
    QList<ChatMessagePtr> reversedMessages() const { return _reversedMessages; }
    // Changes whenever the list starts afresh with another conversation.
    int listGeneration() const { return _generation; }

    // The drawn items from the bottom up, including those still leaving.
    int itemCount() const { return static_cast<int>(_items.size()); }
    ChatMessagePtr itemMessage(int item) const;
    bool isItemLeaving(int item) const;
    bool isItemAnimating(int item) const;
    // The item's bubble, when it exists as a widget.
    MessageBubble *itemBubble(int item) const;
    // The item's place in the viewport (its height shrinks and grows while
    // it animates); empty when the item has no widget.
    QRect itemGeometry(int item) const;

    // Marks the words (folded as SearchText folds them) in every bubble,
    // those made later included, until other words are given; they stay
    // when another conversation is shown.
    void setMarkedWords(const QStringList &foldedWords);
    const QStringList &markedWords() const { return _markedWords; }

    // The distance of the view from the bottom end of the list.
    int offsetFromBottom() const { return _offset; }

protected:
    void resizeEvent(QResizeEvent *event) override;
    void scrollContentsBy(int dx, int dy) override;
    bool viewportEvent(QEvent *event) override;

private:
    struct Item;

    void _startAfresh();
    void _insertItem(int index);
    void _removeItem(int index);
    std::size_t _displayPosition(int index) const;
    void _advanceAnimations();

    void _layout();
    void _materialise(Item &item, int width);
    static void _dematerialise(Item &item);
    int _estimatedHeight(Item &item, int width) const;
    void _onScrollBar(int value);

    ChatPtr _chat;
    QList<ChatMessagePtr> _reversedMessages;
    QHash<QString, ChatMessagePtr> _shownById;
    std::vector<std::unique_ptr<Item>> _items;
    int _generation = 0;
    QStringList _markedWords;
    int _offset = 0;
    int _maxOffset = 0;
    bool _inLayout = false;
    bool _layoutAgain = false;
    bool _settingScrollBar = false;
    QTimer _animationTimer;
};
