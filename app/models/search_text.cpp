#include "app/models/search_text.h"

#include <QHash>

#include <algorithm>
#include <array>

namespace SearchText {

namespace {

bool isMark(char32_t codePoint)
{
    switch (QChar::category(codePoint)) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_SpacingCombining:
    case QChar::Mark_Enclosing:
        return true;
    default:
        return false;
    }
}

// ASCII folds to its lower case; nothing else changes it.
constexpr std::array<char, 128> asciiFolded = [] {
    std::array<char, 128> table{};
    for (int c = 0; c < 128; ++c) {
        table[size_t(c)] = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    }
    return table;
}();

QString foldCodePointUncached(char32_t codePoint)
{
    const QString decomposed = QString::fromUcs4(&codePoint, 1).normalized(QString::NormalizationForm_KD);
    QString kept;
    kept.reserve(decomposed.size());
    for (qsizetype i = 0; i < decomposed.size();) {
        char32_t part = decomposed.at(i).unicode();
        qsizetype units = 1;
        if (QChar::isHighSurrogate(part) && i + 1 < decomposed.size()) {
            part = QChar::surrogateToUcs4(decomposed.at(i), decomposed.at(i + 1));
            units = 2;
        }
        if (!isMark(part)) {
            kept.append(decomposed.sliced(i, units));
        }
        i += units;
    }
    return kept.toCaseFolded();
}

// The folded form of one code point beyond ASCII, as UTF-16 and as UTF-8.
// Text holds few distinct ones, each many times: they are folded once per
// thread.
struct FoldedCodePoint
{
    QString utf16;
    QByteArray utf8;
};

const FoldedCodePoint &foldCodePoint(char32_t codePoint)
{
    thread_local QHash<char32_t, FoldedCodePoint> cache;
    auto found = cache.constFind(codePoint);
    if (found == cache.constEnd()) {
        const QString folded = foldCodePointUncached(codePoint);
        found = cache.insert(codePoint, FoldedCodePoint{folded, folded.toUtf8()});
    }
    return *found;
}

// The code point at i of text and how many units it takes. A lone
// surrogate stands for itself.
char32_t codePointAt(QStringView text, qsizetype i, qsizetype &units)
{
    const QChar c = text.at(i);
    if (c.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
        units = 2;
        return QChar::surrogateToUcs4(c, text.at(i + 1));
    }
    units = 1;
    return c.unicode();
}

// The folded text with, for each of its units, where in text the code
// point it came from starts.
struct Folded
{
    QString text;
    QList<qsizetype> origins;
};

Folded foldWithOrigins(QStringView text)
{
    Folded folded;
    folded.text.reserve(text.size());
    folded.origins.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            folded.text.append(QChar(asciiFolded[unit]));
            folded.origins.append(i);
            ++i;
            continue;
        }
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(text, i, units);
        const QString &part = foldCodePoint(codePoint).utf16;
        folded.text.append(part);
        for (qsizetype k = 0; k < part.size(); ++k) {
            folded.origins.append(i);
        }
        i += units;
    }
    return folded;
}

// Where in text the code point that starts at i ends, with the marks that
// follow it.
qsizetype endOfCodePointAt(QStringView text, qsizetype i)
{
    qsizetype units = 1;
    codePointAt(text, i, units);
    qsizetype end = i + units;
    while (end < text.size()) {
        const char32_t next = codePointAt(text, end, units);
        if (!isMark(next)) {
            break;
        }
        end += units;
    }
    return end;
}

Span originalSpan(QStringView text, const Folded &folded, qsizetype start, qsizetype length)
{
    const qsizetype from = folded.origins.at(start);
    const qsizetype to = endOfCodePointAt(text, folded.origins.at(start + length - 1));
    return Span{from, to - from};
}

} // namespace

QString fold(QStringView text)
{
    QString folded;
    folded.reserve(text.size());
    for (qsizetype i = 0; i < text.size();) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            folded.append(QChar(asciiFolded[unit]));
            ++i;
            continue;
        }
        qsizetype units = 1;
        folded.append(foldCodePoint(codePointAt(text, i, units)).utf16);
        i += units;
    }
    return folded;
}

void appendFoldedUtf8(QByteArrayView utf8, QByteArray &out)
{
    const auto *at = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *const end = at + utf8.size();
    while (at != end) {
        // A run of ASCII, folded through the table into room made for it.
        const auto *run = at;
        while (run != end && *run < 0x80) {
            ++run;
        }
        if (run != at) {
            const qsizetype old = out.size();
            out.resize(old + (run - at));
            char *to = out.data() + old;
            for (const auto *from = at; from != run; ++from) {
                *to++ = asciiFolded[*from];
            }
            at = run;
            if (at == end) {
                break;
            }
        }
        // One code point of two to four bytes.
        const unsigned char lead = *at;
        int length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
        if (end - at < length) {
            length = int(end - at);
        }
        char32_t codePoint = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
        for (int k = 1; k < length; ++k) {
            codePoint = (codePoint << 6) | (at[k] & 0x3F);
        }
        out.append(foldCodePoint(codePoint).utf8);
        at += length;
    }
}

QStringList queryWords(QStringView query)
{
    const QString folded = fold(query);
    QStringList words;
    qsizetype start = -1;
    for (qsizetype i = 0; i <= folded.size(); ++i) {
        const bool space = i == folded.size() || folded.at(i).isSpace();
        if (space && start >= 0) {
            const QString word = folded.sliced(start, i - start);
            if (!words.contains(word)) {
                words.append(word);
            }
            start = -1;
        } else if (!space && start < 0) {
            start = i;
        }
    }
    return words;
}

QList<Span> findWords(QStringView text, const QStringList &foldedWords)
{
    QList<Span> spans;
    if (text.isEmpty() || foldedWords.isEmpty()) {
        return spans;
    }
    const Folded folded = foldWithOrigins(text);
    for (const QString &word : foldedWords) {
        if (word.isEmpty()) {
            continue;
        }
        for (qsizetype at = folded.text.indexOf(word); at >= 0; at = folded.text.indexOf(word, at + word.size())) {
            spans.append(originalSpan(text, folded, at, word.size()));
        }
    }
    std::sort(spans.begin(), spans.end(), [](const Span &a, const Span &b) { return a.start < b.start; });
    QList<Span> merged;
    for (const Span &span : std::as_const(spans)) {
        if (!merged.isEmpty() && span.start <= merged.last().start + merged.last().length) {
            Span &last = merged.last();
            last.length = std::max(last.start + last.length, span.start + span.length) - last.start;
        } else {
            merged.append(span);
        }
    }
    return merged;
}

Span findFirst(QStringView text, const QStringList &foldedWords)
{
    if (text.isEmpty() || foldedWords.isEmpty()) {
        return {};
    }
    const Folded folded = foldWithOrigins(text);
    qsizetype first = -1;
    qsizetype length = 0;
    for (const QString &word : foldedWords) {
        const qsizetype at = word.isEmpty() ? -1 : folded.text.indexOf(word);
        if (at >= 0 && (first < 0 || at < first)) {
            first = at;
            length = word.size();
        }
    }
    if (first < 0) {
        return {};
    }
    return originalSpan(text, folded, first, length);
}

} // namespace SearchText
