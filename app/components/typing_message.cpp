#include "app/components/typing_message.h"

#include "app/components/bubble_text.h"
#include "app/models/current_typing_id.h"

#include <QGuiApplication>
#include <QScreen>

#include <cmath>

namespace {

// The display's frame period in whole milliseconds, rounded up so that no
// two renders fall into one frame.
int framePeriod()
{
    const QScreen *screen = QGuiApplication::primaryScreen();
    const qreal rate = screen && screen->refreshRate() > 1 ? screen->refreshRate() : 60.0;
    return static_cast<int>(std::ceil(1000.0 / rate));
}

} // namespace

TypingMessage::TypingMessage(ChatMessagePtr message, QWidget *parent)
    : QWidget(parent), _message(std::move(message)), _text(new BubbleText(this)), _frameInterval(framePeriod())
{
    _frameTimer.setSingleShot(true);
    _frameTimer.setTimerType(Qt::PreciseTimer);
    connect(&_frameTimer, &QTimer::timeout, this, &TypingMessage::_render);
    connect(&currentTypingId, &CurrentTypingId::changed, this, &TypingMessage::_checkTypingState);
    connect(_message.get(), &ChatMessage::changed, this, &TypingMessage::_rebuild);
    _checkTypingState();
    // The first rendering is there at once, so the list can measure it.
    flushRender();
}

TypingMessage::~TypingMessage()
{
    // Disconnecting from currentTypingId happens with this object; the
    // timers are cancelled here so no tick can follow.
    _cancel(_typingTimer);
    _cancel(_cursorTimer);
}

void TypingMessage::_cancel(QTimer *timer)
{
    if (timer) {
        timer->stop();
    }
}

QString TypingMessage::markdownSource() const
{
    if (!_isTyping) {
        return _message->markdown();
    }
    QString source = _displayedText;
    // A prefix that ends in the first half of a surrogate pair shows
    // without it for the one tick it lasts.
    if (!source.isEmpty() && source.back().isHighSurrogate()) {
        source.chop(1);
    }
    if (_showCursor) {
        source += QChar(cursor);
    }
    return source;
}

QString TypingMessage::renderedSource() const
{
    return _text->renderer().source();
}

void TypingMessage::_checkTypingState()
{
    const bool current = currentTypingId.value() == _message->id();
    if (current && !_isTyping) {
        _startTyping();
    } else if (!current && _isTyping) {
        _finishInstantly();
    } else if (!current && !_isTyping) {
        _displayedText = _message->markdown();
        _rebuild();
    }
}

void TypingMessage::_startTyping()
{
    _cancel(_typingTimer);
    _cancel(_cursorTimer);
    _displayedText.clear();
    _showCursor = true;
    _isTyping = true;

    if (_message->markdown().isEmpty()) {
        _isTyping = false;
        _rebuild();
        currentTypingId.clear();
        return;
    }

    delete _cursorTimer;
    _cursorTimer = new QTimer(this);
    _cursorTimer->setTimerType(Qt::PreciseTimer);
    _cursorTimer->setInterval(blinkRate);
    connect(_cursorTimer, &QTimer::timeout, this, &TypingMessage::_onCursorTick);
    _cursorTimer->start();

    _revealed = 0;

    delete _typingTimer;
    _typingTimer = new QTimer(this);
    _typingTimer->setTimerType(Qt::PreciseTimer);
    _typingTimer->setInterval(speed);
    connect(_typingTimer, &QTimer::timeout, this, &TypingMessage::_onTypingTick);
    _typingTimer->start();
}

void TypingMessage::_onCursorTick()
{
    // A tick cannot reach a destroyed view: the timer goes with it.
    if (_isTyping) {
        _showCursor = !_showCursor;
        _rebuild();
    }
}

void TypingMessage::_onTypingTick()
{
    const QString text = _message->markdown();
    if (_revealed < text.size()) {
        _displayedText = text.left(_revealed + 1);
        ++_revealed;
        _rebuild();
    } else {
        _finishInstantly();
    }
}

void TypingMessage::_finishInstantly()
{
    if (!_isTyping) {
        return;
    }
    _cancel(_typingTimer);
    _cancel(_cursorTimer);
    _displayedText = _message->markdown();
    _showCursor = false;
    _isTyping = false;
    _rebuild();
    currentTypingId.clear();
}

void TypingMessage::_rebuild()
{
    if (_frameTimer.isActive()) {
        return;
    }
    const qint64 since = _sinceRender.isValid() ? _sinceRender.elapsed() : _frameInterval;
    _frameTimer.start(static_cast<int>(std::max<qint64>(0, _frameInterval - since)));
}

void TypingMessage::flushRender()
{
    if (_frameTimer.isActive() || !_sinceRender.isValid()) {
        _frameTimer.stop();
        _render();
    }
}

void TypingMessage::_render()
{
    _sinceRender.restart();
    // The revealed text and the cursor go to the renderer apart, so the
    // cursor never counts as text that finishes a Markdown block.
    QString text;
    QString suffix;
    if (_isTyping) {
        text = _displayedText;
        if (!text.isEmpty() && text.back().isHighSurrogate()) {
            text.chop(1);
        }
        if (_showCursor) {
            suffix = QChar(cursor);
        }
    } else {
        text = _message->markdown();
    }
    const bool complete = !_isTyping;
    if (text + suffix == _text->renderer().source() && complete == _renderedComplete) {
        return;
    }
    _renderedComplete = complete;
    _text->setMarkdownSource(text, suffix, complete);
    Q_EMIT rendered();
}

QSize TypingMessage::sizeFor(int maxWidth)
{
    return _text->sizeFor(maxWidth);
}

void TypingMessage::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    _text->setGeometry(rect());
}
