#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <limits>

// How conversation search compares text: case- and accent-insensitively.
// Text is folded before it is compared: compatibility decomposition (NFKD),
// combining marks dropped, then case folding, so "Café", "CAFE" and "cafe"
// all fold to "cafe" and "ﬁ" to "fi". Folding goes one code point at a
// time, which gives the same result as folding the whole text (the
// canonical reordering of NFKD only moves marks, and they are dropped).
namespace SearchText {

// The folded text.
QString fold(QStringView text);

// Appends the folded form of UTF-8 text (which must be valid UTF-8) to out,
// as UTF-8, as long as out stays within limit bytes: it stops before the
// first code point whose folded form would not fit. Returns how many bytes
// of utf8 it folded (all of them unless it stopped). Runs of ASCII cost one
// table look-up a byte.
qsizetype appendFoldedUtf8(QByteArrayView utf8, QByteArray &out,
                           qsizetype limit = std::numeric_limits<qsizetype>::max());

// The memory the calling thread keeps for folding: its table of folded
// code points, which has a fixed size once the thread has folded anything.
qsizetype foldCacheBytes();

// The words of a query as they are matched: folded, split at white space,
// without repeats, in the order typed. Empty when the query has no word.
QStringList queryWords(QStringView query);

// Markdown as a reader of the rendered text sees it, for a line of plain
// text: the marks of emphasis, code, headings, quotes, list items and
// thematic breaks left out, code fences dropped with their content kept,
// links and pictures shown by their text (their targets and link reference
// definitions left out), escapes undone. Line breaks stay. When origins is
// given it receives, for each unit of the result, where in markdown it
// comes from (a line break: where its line ends).
QString plainText(QStringView markdown, QList<qsizetype> *origins = nullptr);

// A stretch of the original text: where it starts and how long it is, in
// UTF-16 units.
struct Span
{
    qsizetype start = 0;
    qsizetype length = 0;

    friend bool operator==(const Span &, const Span &) = default;
};

// Where the folded words occur in the text, as stretches of the original
// text (a mark that follows a matched letter belongs to it), in order and
// merged where they overlap or touch. Words must be folded already
// (queryWords gives them so).
QList<Span> findWords(QStringView text, const QStringList &foldedWords);

// The first place any of the folded words occurs in the text; a span of
// length 0 when none does.
Span findFirst(QStringView text, const QStringList &foldedWords);

} // namespace SearchText
