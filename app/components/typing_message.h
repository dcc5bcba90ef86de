#pragma once

#include "app/models/chat_message.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

class BubbleText;

// Shows one reply of the service as rendered Markdown. The reply whose
// identifier currentTypingId holds is typed out: one UTF-16 code unit more
// every `speed` milliseconds behind a block cursor that blinks every
// `blinkRate` milliseconds; every other reply is shown in full at once.
// When its run ends, the view clears currentTypingId.
//
// The state changes on every tick, but the text is rendered at most once
// per displayed frame, and only the Markdown block being revealed is parsed
// and laid out again (see MarkdownRenderer).
class TypingMessage : public QWidget
{
    Q_OBJECT

public:
    static constexpr int speed = 5;
    static constexpr int blinkRate = 400;
    static constexpr char16_t cursor = u'\u258C';

    explicit TypingMessage(ChatMessagePtr message, QWidget *parent = nullptr);
    // Cancels both timers and stops listening; currentTypingId keeps its
    // value.
    ~TypingMessage() override;

    ChatMessagePtr message() const { return _message; }
    QString displayedText() const { return _displayedText; }
    bool isTyping() const { return _isTyping; }
    bool showCursor() const { return _showCursor; }
    // The Markdown the view shows now: while typing the revealed prefix and
    // the cursor in its visible phase, otherwise the message's whole text.
    QString markdownSource() const;
    // What was last rendered.
    QString renderedSource() const;

    // The size the rendered text needs at most maxWidth wide.
    QSize sizeFor(int maxWidth);
    BubbleText *textView() const { return _text; }

    // Renders a pending change now instead of at the next frame.
    void flushRender();

Q_SIGNALS:
    // The rendered text changed; its size may have changed with it.
    void rendered();

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    friend class TypingMessageTestAccess;

    void _checkTypingState();
    void _startTyping();
    void _finishInstantly();
    void _onTypingTick();
    void _onCursorTick();
    static void _cancel(QTimer *timer);

    // Asks for a render at the next frame; several requests within one
    // frame render once.
    void _rebuild();
    void _render();

    ChatMessagePtr _message;
    QString _displayedText;
    bool _isTyping = false;
    bool _showCursor = true;
    QPointer<QTimer> _typingTimer;
    QPointer<QTimer> _cursorTimer;
    // The reveal counter of the current run.
    qsizetype _revealed = 0;

    BubbleText *_text;
    QTimer _frameTimer;
    QElapsedTimer _sinceRender;
    bool _renderedComplete = true;
    int _frameInterval;
};
