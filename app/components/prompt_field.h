#pragma once

#include <QColor>
#include <QPlainTextEdit>

// The prompt field of the chat: multi-line, without a border, one line high
// when empty and growing with its text up to five lines, beyond which it
// scrolls inside itself and always shows its last line. When empty it shows
// the hint "Ask anything" in italics. Enter asks to send; Shift+Enter puts a
// line break in place of the selection.
class PromptField : public QPlainTextEdit
{
    Q_OBJECT

public:
    static constexpr int maxLines = 5;
    static constexpr int fontPixelSize = 16;

    explicit PromptField(QWidget *parent = nullptr);

    static QString hint();
    void setTextColor(const QColor &color);
    // The number of lines the field is high now (1 to maxLines).
    int shownLines() const { return _shownLines; }

Q_SIGNALS:
    void sendRequested();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;

private:
    void _contentChanged();
    void _updateHeight();
    int _countLines() const;

    QColor _textColor;
    int _shownLines = 1;
    bool _scrollPending = false;
};
