#pragma once

#include "app/components/markdown_blocks.h"

#include <QColor>
#include <QStringList>
#include <QTextBrowser>

// The text of one message bubble: read-only, selectable with the mouse and
// copied through the standard context menu, readable by assistive
// technology. It shows either literal text or rendered Markdown; it never
// scrolls and never loads anything a text names. A clicked link opens in
// the system browser when it is an http, https or mailto address; nothing
// else ever opens.
//
// Its document is laid out at the widest width it may take; the bubble
// around it is as wide as the text needs (sizeFor) and clips the rest.
class BubbleText : public QTextBrowser
{
    Q_OBJECT

public:
    explicit BubbleText(QWidget *parent = nullptr);

    // Shows the text literally.
    void setPlainContent(const QString &text);
    // Shows the text as Markdown, re-rendering only what changed at its end
    // (see MarkdownRenderer::setSource).
    void setMarkdownSource(const QString &text, const QString &suffix = QString(), bool complete = true);
    const MarkdownRenderer &renderer() const { return _renderer; }

    // The size the text needs when it may be at most maxWidth wide; lays the
    // text out at that width. The widget itself should be given maxWidth.
    QSize sizeFor(int maxWidth);

    // The colour of the panels behind code blocks.
    void setCodePanelColor(const QColor &color);

    // Marks where the words (folded as SearchText folds them) occur in the
    // shown text, case- and accent-insensitively, and marks them again
    // after each change of the text (on the next turn of the event loop);
    // no words, no marks.
    void setMarkedWords(const QStringList &foldedWords);
    const QStringList &markedWords() const { return _markedWords; }
    static const QColor markBackground;
    static const QColor markForeground;

Q_SIGNALS:
    // A link was clicked and handed to the browser.
    void linkOpened(const QUrl &url);

protected:
    void paintEvent(QPaintEvent *event) override;
    QVariant loadResource(int type, const QUrl &name) override;

private:
    void _openLink(const QUrl &url);
    void _applyMarks();
    void _scheduleMarks();

    InertTextDocument *_document;
    MarkdownRenderer _renderer;
    QColor _codePanel;
    int _contentWidth = 0;
    QStringList _markedWords;
    bool _marksPending = false;
};
