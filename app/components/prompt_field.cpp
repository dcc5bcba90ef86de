#include "app/components/prompt_field.h"

#include <QKeyEvent>
#include <QPainter>
#include <QScrollBar>
#include <QTextBlock>
#include <QTimer>

#include <cmath>

PromptField::PromptField(QWidget *parent) : QPlainTextEdit(parent)
{
    setObjectName(QStringLiteral("promptField"));
    setAccessibleName(hint());
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    // Tab moves on to the next control, as in every other field.
    setTabChangesFocus(true);
    viewport()->setAutoFillBackground(false);
    QFont bodyLarge = font();
    bodyLarge.setPixelSize(fontPixelSize);
    setFont(bodyLarge);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(this, &QPlainTextEdit::textChanged, this, &PromptField::_contentChanged);
    connect(this, &QPlainTextEdit::cursorPositionChanged, this, &PromptField::_contentChanged);
    connect(this, &QPlainTextEdit::selectionChanged, this, &PromptField::_contentChanged);
    _updateHeight();
}

QString PromptField::hint()
{
    return QStringLiteral("Ask anything");
}

void PromptField::setTextColor(const QColor &color)
{
    _textColor = color;
    QPalette colors = palette();
    colors.setColor(QPalette::Text, color);
    colors.setColor(QPalette::Base, Qt::transparent);
    setPalette(colors);
    viewport()->update();
}

void PromptField::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return && event->modifiers() == Qt::NoModifier) {
        event->accept();
        Q_EMIT sendRequested();
        return;
    }
    if (event->key() == Qt::Key_Return && event->modifiers() == Qt::ShiftModifier) {
        event->accept();
        QTextCursor cursor = textCursor();
        cursor.insertText(QStringLiteral("\n"));
        setTextCursor(cursor);
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void PromptField::paintEvent(QPaintEvent *event)
{
    QPlainTextEdit::paintEvent(event);
    if (document()->isEmpty()) {
        QPainter painter(viewport());
        QFont italic = font();
        italic.setItalic(true);
        painter.setFont(italic);
        painter.setPen(_textColor.isValid() ? _textColor : palette().color(QPalette::Text));
        const QRectF first = blockBoundingGeometry(document()->firstBlock()).translated(contentOffset());
        const qreal margin = document()->documentMargin();
        painter.drawText(first.adjusted(margin, 0, -margin, 0), Qt::AlignLeft | Qt::AlignTop | Qt::TextSingleLine,
                         hint());
    }
}

void PromptField::resizeEvent(QResizeEvent *event)
{
    QPlainTextEdit::resizeEvent(event);
    _updateHeight();
}

void PromptField::_contentChanged()
{
    _updateHeight();
    // Once the change is laid out, show the end of the text.
    if (!_scrollPending) {
        _scrollPending = true;
        QTimer::singleShot(0, this, [this] {
            _scrollPending = false;
            verticalScrollBar()->setValue(verticalScrollBar()->maximum());
        });
    }
}

int PromptField::_countLines() const
{
    int lines = 0;
    for (QTextBlock block = document()->firstBlock(); block.isValid() && lines < maxLines; block = block.next()) {
        // Laying a block out to count its lines costs what showing it costs.
        blockBoundingRect(block);
        lines += std::max(1, block.layout() ? block.layout()->lineCount() : 1);
    }
    return std::clamp(lines, 1, maxLines);
}

void PromptField::_updateHeight()
{
    _shownLines = _countLines();
    // Only a field at its full height scrolls.
    setVerticalScrollBarPolicy(_shownLines < maxLines ? Qt::ScrollBarAlwaysOff : Qt::ScrollBarAsNeeded);
    // Every line of the field is as high as the first one. (The last block
    // holds the bottom margin as well.)
    const QTextBlock first = document()->firstBlock();
    qreal firstHeight = blockBoundingRect(first).height();
    if (first == document()->lastBlock()) {
        firstHeight -= document()->documentMargin();
    }
    const int firstLines = first.layout() ? std::max(1, first.layout()->lineCount()) : 1;
    const qreal lineHeight = firstHeight > 0 ? firstHeight / firstLines : fontMetrics().lineSpacing();
    // The margin above the first line and below the last, and the one
    // pixel the plain-text view keeps free before it starts to scroll.
    const qreal margin = document()->documentMargin();
    const int height = static_cast<int>(std::ceil(_shownLines * lineHeight + 2 * margin)) + 1
        + contentsMargins().top() + contentsMargins().bottom();
    if (height != this->height() || minimumHeight() != height) {
        setFixedHeight(height);
    }
}
