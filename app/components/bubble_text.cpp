#include "app/components/bubble_text.h"

#include "app/models/search_text.h"
#include "host/platform/browser_launcher.h"
#include "utils/app_logger.h"

#include <QAbstractTextDocumentLayout>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QTextBlock>

#include <cmath>

BubbleText::BubbleText(QWidget *parent)
    : QTextBrowser(parent), _document(new InertTextDocument(this)), _renderer(_document)
{
    _document->setDocumentMargin(0);
    setDocument(_document);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setReadOnly(true);
    setOpenLinks(false);
    setOpenExternalLinks(false);
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard | Qt::LinksAccessibleByMouse);
    setLineWrapMode(QTextEdit::FixedPixelWidth);
    setContextMenuPolicy(Qt::DefaultContextMenu);
    viewport()->setAutoFillBackground(false);
    setAutoFillBackground(false);
    QPalette colors = palette();
    colors.setColor(QPalette::Base, Qt::transparent);
    setPalette(colors);
    connect(this, &QTextBrowser::anchorClicked, this, &BubbleText::_openLink);
}

// Amber behind black: readable on the light and the dark bubbles alike.
const QColor BubbleText::markBackground = QColor(0xFF, 0xD5, 0x4F);
const QColor BubbleText::markForeground = QColor(Qt::black);

void BubbleText::setMarkedWords(const QStringList &foldedWords)
{
    if (foldedWords == _markedWords) {
        return;
    }
    const bool wasMarking = !_markedWords.isEmpty();
    _markedWords = foldedWords;
    if (!_markedWords.isEmpty() && !wasMarking) {
        connect(_document, &QTextDocument::contentsChanged, this, &BubbleText::_scheduleMarks, Qt::UniqueConnection);
    } else if (_markedWords.isEmpty()) {
        disconnect(_document, &QTextDocument::contentsChanged, this, &BubbleText::_scheduleMarks);
    }
    _applyMarks();
}

void BubbleText::_scheduleMarks()
{
    // Not while the document is still finishing its change: replacing the
    // marks drops their cursors, which the document is going through.
    if (_marksPending) {
        return;
    }
    _marksPending = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            _marksPending = false;
            _applyMarks();
        },
        Qt::QueuedConnection);
}

void BubbleText::_applyMarks()
{
    QList<QTextEdit::ExtraSelection> marks;
    if (!_markedWords.isEmpty()) {
        // The raw text has one unit for each position of the document.
        const QString text = _document->toRawText();
        for (const SearchText::Span &span : SearchText::findWords(text, _markedWords)) {
            QTextEdit::ExtraSelection mark;
            mark.cursor = QTextCursor(_document);
            mark.cursor.setPosition(int(span.start));
            mark.cursor.setPosition(int(span.start + span.length), QTextCursor::KeepAnchor);
            mark.format.setBackground(markBackground);
            mark.format.setForeground(markForeground);
            marks.append(mark);
        }
    }
    setExtraSelections(marks);
}

void BubbleText::setPlainContent(const QString &text)
{
    _renderer.clear();
    _document->setPlainText(text);
}

void BubbleText::setMarkdownSource(const QString &text, const QString &suffix, bool complete)
{
    _renderer.setSource(text, suffix, complete);
}

QSize BubbleText::sizeFor(int maxWidth)
{
    maxWidth = std::max(1, maxWidth);
    if (lineWrapColumnOrWidth() != maxWidth) {
        setLineWrapColumnOrWidth(maxWidth);
    }
    if (!qFuzzyCompare(_document->textWidth(), qreal(maxWidth))) {
        _document->setTextWidth(maxWidth);
    }
    const QSizeF size = _document->documentLayout()->documentSize();
    _contentWidth = std::min(maxWidth, static_cast<int>(std::ceil(_document->idealWidth())));
    return QSize(_contentWidth, static_cast<int>(std::ceil(size.height())));
}

void BubbleText::setCodePanelColor(const QColor &color)
{
    _codePanel = color;
    viewport()->update();
}

void BubbleText::paintEvent(QPaintEvent *event)
{
    if (_codePanel.isValid()) {
        // Code blocks sit on rounded panels, drawn below the text. Only the
        // blocks in the exposed area are looked at.
        const QPoint offset(horizontalScrollBar()->value(), verticalScrollBar()->value());
        const QRectF exposed = QRectF(event->rect().translated(offset));
        QAbstractTextDocumentLayout *layout = _document->documentLayout();
        const int hit = layout->hitTest(QPointF(0, exposed.top()), Qt::FuzzyHit);
        QTextBlock block = _document->findBlock(std::max(0, hit));
        while (MarkdownRenderer::isCodeBlock(block.previous())) {
            block = block.previous();
        }
        QPainter painter(viewport());
        painter.setRenderHint(QPainter::Antialiasing);
        painter.translate(-offset);
        const qreal right = _contentWidth > 0 ? _contentWidth : viewport()->width();
        for (; block.isValid(); block = block.next()) {
            const QRectF bounds = layout->blockBoundingRect(block);
            if (bounds.top() > exposed.bottom() + MarkdownRenderer::codePadding) {
                break;
            }
            if (!MarkdownRenderer::isCodeBlock(block)) {
                continue;
            }
            const QTextBlock first = block;
            QTextBlock last = block;
            while (MarkdownRenderer::isCodeBlock(last.next())) {
                last = last.next();
            }
            const QRectF top = layout->blockBoundingRect(first);
            const QRectF bottom = layout->blockBoundingRect(last);
            const qreal left = top.left() + first.blockFormat().leftMargin() - MarkdownRenderer::codePadding;
            // The bounding rectangles leave out the margins, which hold the
            // padding above the first line and below the last.
            const QRectF panel(QPointF(left, top.top() - MarkdownRenderer::codePadding),
                               QPointF(right, bottom.bottom() + MarkdownRenderer::codePadding));
            if (panel.intersects(exposed)) {
                QPainterPath path;
                path.addRoundedRect(panel, 4, 4);
                painter.fillPath(path, _codePanel);
            }
            block = last;
        }
    }
    QTextBrowser::paintEvent(event);
}

QVariant BubbleText::loadResource(int type, const QUrl &name)
{
    Q_UNUSED(type);
    Q_UNUSED(name);
    return {};
}

void BubbleText::_openLink(const QUrl &url)
{
    if (!MarkdownBlocks::isOpenableLink(url.toString())) {
        return;
    }
    if (!Facility<BrowserLauncher>::isRegistered() || !BrowserLauncher::instance().openUrl(url)) {
        alog.e(QStringLiteral("ERROR: Cannot open the link \"%1\"").arg(url.toString()));
        return;
    }
    Q_EMIT linkOpened(url);
}
