#include "app/components/markdown_blocks.h"

#include "utils/plain_text.h"

#include <QHash>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocumentFragment>
#include <QTextFrame>
#include <QTextList>
#include <QTextTable>
#include <QUrl>

namespace {

bool isBlankChar(QChar c)
{
    return c == QLatin1Char(' ') || c == QLatin1Char('\t') || c == QLatin1Char('\r');
}

bool isBlankLine(QStringView line)
{
    for (QChar c : line) {
        if (!isBlankChar(c)) {
            return false;
        }
    }
    return true;
}

// Up to three leading spaces, as CommonMark allows before a fence.
qsizetype fenceIndent(QStringView line)
{
    qsizetype i = 0;
    while (i < line.size() && i < 3 && line[i] == QLatin1Char(' ')) {
        ++i;
    }
    return i;
}

// A line that opens a code fence: its character and length.
bool opensFence(QStringView line, QChar &fenceChar, qsizetype &fenceLength)
{
    const qsizetype start = fenceIndent(line);
    if (start >= line.size()) {
        return false;
    }
    const QChar c = line[start];
    if (c != QLatin1Char('`') && c != QLatin1Char('~')) {
        return false;
    }
    qsizetype end = start;
    while (end < line.size() && line[end] == c) {
        ++end;
    }
    if (end - start < 3) {
        return false;
    }
    // The info string of a backtick fence cannot hold a backtick.
    if (c == QLatin1Char('`') && line.mid(end).contains(QLatin1Char('`'))) {
        return false;
    }
    fenceChar = c;
    fenceLength = end - start;
    return true;
}

bool closesFence(QStringView line, QChar fenceChar, qsizetype fenceLength)
{
    const qsizetype start = fenceIndent(line);
    qsizetype end = start;
    while (end < line.size() && line[end] == fenceChar) {
        ++end;
    }
    return end - start >= fenceLength && isBlankLine(line.mid(end));
}

enum class ListMarker { No, Yes, Undecided };

// Whether a line that starts in the first column starts a list item. A line
// still being written may be too short to tell.
ListMarker listMarker(QStringView line, bool complete)
{
    if (line.isEmpty()) {
        return complete ? ListMarker::No : ListMarker::Undecided;
    }
    const QChar c = line[0];
    if (c == QLatin1Char('-') || c == QLatin1Char('*') || c == QLatin1Char('+')) {
        if (line.size() == 1) {
            return complete ? ListMarker::Yes : ListMarker::Undecided;
        }
        return isBlankChar(line[1]) ? ListMarker::Yes : ListMarker::No;
    }
    if (c.isDigit()) {
        qsizetype i = 0;
        while (i < line.size() && line[i].isDigit()) {
            ++i;
        }
        if (i > 9) {
            return ListMarker::No;
        }
        if (i == line.size()) {
            return complete ? ListMarker::No : ListMarker::Undecided;
        }
        if (line[i] != QLatin1Char('.') && line[i] != QLatin1Char(')')) {
            return ListMarker::No;
        }
        if (i + 1 == line.size()) {
            return complete ? ListMarker::Yes : ListMarker::Undecided;
        }
        return isBlankChar(line[i + 1]) ? ListMarker::Yes : ListMarker::No;
    }
    return ListMarker::No;
}

// Walks the lines of a text, keeping track of code fences.
class LineWalker
{
public:
    explicit LineWalker(QStringView text) : _text(text) {}

    // Moves to the next line; false after the last one. The last line has
    // no line break after it (it is empty when the text ends with one).
    bool next()
    {
        if (_finished) {
            return false;
        }
        if (_started) {
            if (!_complete) {
                _finished = true;
                return false;
            }
            _updateFence();
        }
        _started = true;
        start = _next;
        const qsizetype newline = _text.indexOf(QLatin1Char('\n'), start);
        _complete = newline >= 0;
        const qsizetype end = _complete ? newline : _text.size();
        line = _text.mid(start, end - start);
        _next = end + 1;
        return true;
    }

    // Whether the current line ends with a line break.
    bool complete() const { return _complete; }
    // Whether the current line lies inside a code fence opened before it.
    bool inFence() const { return _inFence; }

    qsizetype start = 0;
    QStringView line;

private:
    // Applies the previous (complete) line to the fence state.
    void _updateFence()
    {
        if (_inFence) {
            if (closesFence(line, _fenceChar, _fenceLength)) {
                _inFence = false;
            }
        } else if (opensFence(line, _fenceChar, _fenceLength)) {
            _inFence = true;
        }
    }

    QStringView _text;
    qsizetype _next = 0;
    bool _started = false;
    bool _finished = false;
    bool _complete = false;
    bool _inFence = false;
    QChar _fenceChar;
    qsizetype _fenceLength = 0;
};

const QRegularExpression &definitionLine()
{
    static const QRegularExpression pattern(QStringLiteral("^ {0,3}\\[(?:[^\\]\\\\\\n]|\\\\.)+\\]:[ \\t]*\\S"));
    return pattern;
}

// Whether the text ends inside an open code fence.
bool endsInsideFence(QStringView text)
{
    LineWalker lines(text);
    bool inFence = false;
    QChar fenceChar;
    qsizetype fenceLength = 0;
    while (lines.next()) {
        if (inFence) {
            inFence = !closesFence(lines.line, fenceChar, fenceLength);
        } else {
            inFence = opensFence(lines.line, fenceChar, fenceLength);
        }
    }
    return inFence;
}

// Blank lines and link reference definitions produce no output.
bool rendersNothing(QStringView text)
{
    LineWalker lines(text);
    while (lines.next()) {
        if (!isBlankLine(lines.line) && !definitionLine().match(lines.line).hasMatch()) {
            return false;
        }
    }
    return true;
}

} // namespace

namespace MarkdownBlocks {

QList<qsizetype> blockStarts(QStringView text)
{
    QList<qsizetype> starts;
    if (text.isEmpty()) {
        return starts;
    }
    starts.append(0);
    LineWalker lines(text);
    bool previousBlank = false;
    bool blockHasContent = false;
    bool blockHasListItem = false;
    while (lines.next()) {
        const QStringView line = lines.line;
        const bool blank = isBlankLine(line) && (lines.complete() || line.isEmpty());
        if (!lines.inFence()) {
            if (previousBlank && blockHasContent && !blank && !line.isEmpty() && !isBlankChar(line[0])) {
                const ListMarker marker = listMarker(line, lines.complete());
                const bool continuesList = blockHasListItem && marker != ListMarker::No;
                if (!continuesList) {
                    starts.append(lines.start);
                    blockHasContent = false;
                    blockHasListItem = false;
                }
            }
            if (!line.isEmpty() && !isBlankChar(line[0]) && listMarker(line, lines.complete()) == ListMarker::Yes) {
                blockHasListItem = true;
            }
        }
        if (!blank) {
            blockHasContent = true;
        }
        previousBlank = blank && lines.complete() && !lines.inFence();
    }
    return starts;
}

QString referenceDefinitions(QStringView text, bool complete)
{
    QString definitions;
    LineWalker lines(text);
    while (lines.next()) {
        if ((!lines.complete() && !complete) || lines.inFence()) {
            continue;
        }
        if (definitionLine().match(lines.line).hasMatch()) {
            definitions += lines.line;
            definitions += QLatin1Char('\n');
        }
    }
    return definitions;
}

bool isOpenableLink(const QString &href)
{
    const QUrl url(href, QUrl::StrictMode);
    if (!url.isValid()) {
        return false;
    }
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String("mailto")) {
        return !url.path().isEmpty();
    }
    return (scheme == QLatin1String("http") || scheme == QLatin1String("https")) && !url.host().isEmpty();
}

} // namespace MarkdownBlocks

QVariant InertTextDocument::loadResource(int type, const QUrl &name)
{
    Q_UNUSED(type);
    Q_UNUSED(name);
    return {};
}

namespace {

QTextCharFormat adjustedCharFormat(QTextCharFormat format, bool code)
{
    if (code || format.fontFixedPitch()) {
        format.setFontFamilies(QStringList{QStringLiteral("monospace")});
        format.setFontFixedPitch(true);
    }
    if (format.isAnchor() && !MarkdownBlocks::isOpenableLink(format.anchorHref())) {
        format.setAnchor(false);
        format.setAnchorHref(QString());
        format.clearForeground();
        format.setFontUnderline(false);
    }
    // A link's title becomes its tooltip: shown as written, never as HTML.
    if (format.hasProperty(QTextFormat::TextToolTip)) {
        format.setToolTip(plainTextToolTip(format.toolTip()));
    }
    return format;
}

} // namespace

MarkdownRenderer::MarkdownRenderer(QTextDocument *document) : _document(document)
{
    // Nothing here is edited by the user: no undo history to keep.
    _document->setUndoRedoEnabled(false);
}

bool MarkdownRenderer::isCodeBlock(const QTextBlock &block)
{
    if (!block.isValid()) {
        return false;
    }
    const QTextBlockFormat format = block.blockFormat();
    return format.hasProperty(QTextFormat::BlockCodeLanguage) || format.hasProperty(QTextFormat::BlockCodeFence);
}

void MarkdownRenderer::clear()
{
    _document->clear();
    _text.clear();
    _suffix.clear();
    _finishedLength = 0;
    _finishedBlocks = 0;
    _definitions.clear();
    _tailPosition = 0;
    _tailFillsCurrent = true;
    _fillCurrent = true;
}

void MarkdownRenderer::reset(const QString &text, const QString &suffix, bool complete)
{
    clear();
    _definitions = MarkdownBlocks::referenceDefinitions(text, complete);
    setSource(text, suffix, complete);
}

void MarkdownRenderer::setSource(const QString &text, const QString &suffix, bool complete)
{
    const QStringView finished = QStringView(_text).left(_finishedLength);
    if (!QStringView(text).startsWith(finished)) {
        reset(text, suffix, complete);
        return;
    }
    const QStringView tail = QStringView(text).mid(_finishedLength);
    // Reference definitions apply to the whole text: a new one means every
    // finished block must be rendered again with it.
    if (!_definitions.isEmpty() || tail.contains(QLatin1String("]:"))) {
        const QString definitions = MarkdownBlocks::referenceDefinitions(text, complete);
        if (definitions != _definitions) {
            reset(text, suffix, complete);
            return;
        }
    }

    _lastParsed = 0;
    // One edit for the whole change: the layout hears of it once.
    QTextCursor edit(_document);
    edit.beginEditBlock();
    _removeTail();
    const QList<qsizetype> starts = MarkdownBlocks::blockStarts(tail);
    for (qsizetype k = 0; k + 1 < starts.size(); ++k) {
        _appendRendered(tail.mid(starts[k], starts[k + 1] - starts[k]).toString());
        _finishedLength += starts[k + 1] - starts[k];
        ++_finishedBlocks;
        QTextCursor end(_document);
        end.movePosition(QTextCursor::End);
        _tailPosition = end.position();
        _tailFillsCurrent = _fillCurrent;
    }
    const QString last = (starts.isEmpty() ? QString() : tail.mid(starts.last()).toString()) + suffix;
    if (!last.isEmpty()) {
        _appendRendered(last);
    }
    edit.endEditBlock();
    _text = text;
    _suffix = suffix;
}

void MarkdownRenderer::_removeTail()
{
    QTextCursor cursor(_document);
    cursor.setPosition(_tailPosition);
    // Removing from the start of a block keeps the format of the last
    // removed block; the block where the tail begins keeps its own.
    const QTextBlockFormat blockFormat = cursor.blockFormat();
    const QTextCharFormat blockCharFormat = cursor.blockCharFormat();
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    if (cursor.hasSelection()) {
        cursor.removeSelectedText();
    }
    if (_tailFillsCurrent) {
        // The empty block the tail was rendered into goes back to plain.
        if (QTextList *list = cursor.block().textList()) {
            list->remove(cursor.block());
        }
        cursor.setBlockFormat(QTextBlockFormat());
        cursor.setBlockCharFormat(QTextCharFormat());
    } else {
        cursor.setBlockFormat(blockFormat);
        cursor.setBlockCharFormat(blockCharFormat);
    }
    _fillCurrent = _tailFillsCurrent;
}

void MarkdownRenderer::_appendRendered(const QString &markdown)
{
    if (rendersNothing(markdown)) {
        return;
    }
    QString text = markdown;
    if (!_definitions.isEmpty() && !endsInsideFence(text)) {
        text += QStringLiteral("\n\n") + _definitions;
    }
    InertTextDocument parsed;
    parsed.setMarkdown(text, features);
    _lastParsed += markdown.size();

    QTextCursor cursor(_document);
    cursor.movePosition(QTextCursor::End);
    QHash<const void *, QTextList *> lists;
    bool first = true;
    for (QTextFrame::iterator it = parsed.rootFrame()->begin(); !it.atEnd(); ++it, first = false) {
        if (first && it.currentBlock().isValid() && it.currentBlock().length() <= 1) {
            // A text that begins with a table gets an empty block before it,
            // which the same table inside a longer text does not have.
            QTextFrame::iterator next = it;
            ++next;
            if (!next.atEnd() && next.currentFrame()) {
                continue;
            }
        }
        if (QTextFrame *frame = it.currentFrame()) {
            if (auto *table = qobject_cast<QTextTable *>(frame)) {
                _copyTable(cursor, table);
                _fillCurrent = true;
            }
            continue;
        }
        const QTextBlock block = it.currentBlock();
        const bool code = isCodeBlock(block);
        _copyBlock(cursor, block, _fillCurrent, code && !isCodeBlock(block.previous()),
                   code && !isCodeBlock(block.next()), lists);
        _fillCurrent = false;
    }
}

void MarkdownRenderer::_copyBlock(QTextCursor &cursor, const QTextBlock &source, bool fillCurrent, bool codeRunStart,
                                  bool codeRunEnd, QHash<const void *, QTextList *> &lists)
{
    const bool code = isCodeBlock(source);
    QTextBlockFormat blockFormat = source.blockFormat();
    blockFormat.clearProperty(QTextFormat::ObjectIndex);
    if (code) {
        // The panel behind a code block is drawn by the view, with rounded
        // corners; the lines keep clear of its edges.
        blockFormat.clearBackground();
        blockFormat.setLeftMargin(blockFormat.leftMargin() + codePadding);
        blockFormat.setRightMargin(blockFormat.rightMargin() + codePadding);
        if (codeRunStart) {
            blockFormat.setTopMargin(blockFormat.topMargin() + codePadding);
        }
        if (codeRunEnd) {
            blockFormat.setBottomMargin(blockFormat.bottomMargin() + codePadding);
        }
    }
    const QTextCharFormat blockCharFormat = adjustedCharFormat(source.charFormat(), code);
    if (fillCurrent) {
        cursor.setBlockFormat(blockFormat);
        cursor.setBlockCharFormat(blockCharFormat);
    } else {
        cursor.insertBlock(blockFormat, blockCharFormat);
    }
    if (QTextList *list = source.textList()) {
        const auto found = lists.constFind(list);
        if (found == lists.constEnd()) {
            lists.insert(list, cursor.createList(list->format()));
        } else {
            found.value()->add(cursor.block());
        }
    }
    for (QTextBlock::iterator it = source.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        const QTextCharFormat format = adjustedCharFormat(fragment.charFormat(), code);
        if (format.isImageFormat()) {
            // A picture is shown by its description: the document would
            // otherwise read a file of that name from disk.
            const QTextImageFormat image = format.toImageFormat();
            QString alt = image.stringProperty(QTextFormat::ImageAltText);
            if (alt.isEmpty()) {
                alt = image.name();
            }
            QTextCharFormat text = adjustedCharFormat(source.charFormat(), code);
            text.setFontItalic(true);
            for (qsizetype i = 0; i < fragment.length(); ++i) {
                cursor.insertText(alt, text);
            }
        } else {
            cursor.insertText(fragment.text(), format);
        }
    }
}

void MarkdownRenderer::_copyTable(QTextCursor &cursor, QTextTable *table)
{
    QTextTableFormat format = table->format();
    QTextTable *copy = cursor.insertTable(table->rows(), table->columns(), format);
    QHash<const void *, QTextList *> lists;
    for (int row = 0; row < table->rows(); ++row) {
        for (int column = 0; column < table->columns(); ++column) {
            const QTextTableCell cell = table->cellAt(row, column);
            if (cell.row() != row || cell.column() != column) {
                continue;
            }
            if (cell.rowSpan() > 1 || cell.columnSpan() > 1) {
                copy->mergeCells(row, column, cell.rowSpan(), cell.columnSpan());
            }
            QTextTableCell target = copy->cellAt(row, column);
            target.setFormat(cell.format());
            QTextCursor cellCursor = target.firstCursorPosition();
            bool fill = true;
            for (QTextFrame::iterator it = cell.begin(); !it.atEnd(); ++it) {
                const QTextBlock block = it.currentBlock();
                if (!block.isValid()) {
                    continue;
                }
                _copyBlock(cellCursor, block, fill, false, false, lists);
                fill = false;
            }
        }
    }
    cursor = copy->lastCursorPosition();
    cursor.movePosition(QTextCursor::NextBlock);
}
