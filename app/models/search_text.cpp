#include "app/models/search_text.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <memory>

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

// The folded form of one code point beyond ASCII, as UTF-16 and as UTF-8,
// valid until the next call on the same thread.
struct FoldedView
{
    QStringView utf16;
    QByteArrayView utf8;
};

// Text holds few distinct code points beyond ASCII, each many times, and
// folding one through QString::normalized takes about half a microsecond:
// each thread keeps the folded forms it met in a table of fixed size, one
// slot per code point modulo its size, a newer code point taking the slot
// of an older one. The longest folded form of any code point (U+FDFA) is
// 18 UTF-16 units and 33 bytes of UTF-8; a slot holds that much, so every
// code point fits one. The table is made on a thread's first fold and
// takes foldCacheSlots * sizeof(FoldSlot) bytes (about 300 KiB) whatever
// text is folded.
constexpr qsizetype maxFoldedUtf16 = 18;
constexpr qsizetype maxFoldedUtf8 = 33;
constexpr size_t foldCacheSlots = 4096;
static_assert(std::has_single_bit(foldCacheSlots));

struct FoldSlot
{
    // 0 for an empty slot: ASCII is never looked up here.
    char32_t codePoint = 0;
    quint8 utf16Length = 0;
    quint8 utf8Length = 0;
    char16_t utf16[maxFoldedUtf16];
    char utf8[maxFoldedUtf8];
};

struct FoldCache
{
    std::array<FoldSlot, foldCacheSlots> slots;
};

// The thread's table; the plain pointer is what folding reads (a
// thread_local with a destructor costs a call at every use), the owner
// frees the table with the thread.
thread_local FoldCache *foldCache = nullptr;
thread_local std::unique_ptr<FoldCache> foldCacheOwner;

FoldCache &threadFoldCache()
{
    if (!foldCache) {
        foldCacheOwner = std::make_unique<FoldCache>();
        foldCache = foldCacheOwner.get();
    }
    return *foldCache;
}

FoldedView foldCodePoint(char32_t codePoint)
{
    FoldSlot &slot = threadFoldCache().slots[codePoint & (foldCacheSlots - 1)];
    if (slot.codePoint != codePoint) {
        const QString folded = foldCodePointUncached(codePoint);
        const QByteArray utf8 = folded.toUtf8();
        // Holds for every code point of Unicode as Qt knows it; should a
        // later version fold one longer, it is cut rather than overrun.
        Q_ASSERT(folded.size() <= maxFoldedUtf16 && utf8.size() <= maxFoldedUtf8);
        slot.codePoint = codePoint;
        slot.utf16Length = quint8(std::min(folded.size(), maxFoldedUtf16));
        slot.utf8Length = quint8(std::min(utf8.size(), maxFoldedUtf8));
        std::copy_n(folded.utf16(), slot.utf16Length, slot.utf16);
        std::copy_n(utf8.constData(), slot.utf8Length, slot.utf8);
    }
    return FoldedView{QStringView(slot.utf16, slot.utf16Length), QByteArrayView(slot.utf8, slot.utf8Length)};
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

// Appends the folded form of text's units from..to (which start and end at
// code points) to folded.
void appendFoldedWithOrigins(QStringView text, qsizetype from, qsizetype to, Folded &folded)
{
    for (qsizetype i = from; i < to;) {
        const char16_t unit = text.at(i).unicode();
        if (unit < 0x80) {
            folded.text.append(QChar(asciiFolded[unit]));
            folded.origins.append(i);
            ++i;
            continue;
        }
        qsizetype units = 1;
        const char32_t codePoint = codePointAt(text, i, units);
        const QStringView part = foldCodePoint(codePoint).utf16;
        folded.text.append(part);
        for (qsizetype k = 0; k < part.size(); ++k) {
            folded.origins.append(i);
        }
        i += units;
    }
}

Folded foldWithOrigins(QStringView text)
{
    Folded folded;
    folded.text.reserve(text.size());
    folded.origins.reserve(text.size());
    appendFoldedWithOrigins(text, 0, text.size(), folded);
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

qsizetype foldCacheBytes()
{
    return foldCache ? qsizetype(sizeof(FoldCache)) : 0;
}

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

qsizetype appendFoldedUtf8(QByteArrayView utf8, QByteArray &out, qsizetype limit)
{
    const auto *const begin = reinterpret_cast<const unsigned char *>(utf8.data());
    const auto *at = begin;
    const auto *const end = at + utf8.size();
    // The folded text is written through a pointer into room made ahead
    // (out's size stands for that room until the end), which is grown as
    // needed; out is cut to what was written at the end.
    qsizetype used = out.size();
    const auto makeRoom = [&out, used = &used](qsizetype more) {
        if (out.size() - *used < more) {
            out.resize(std::max(*used + more, out.size() + out.size() / 2));
        }
    };
    makeRoom(std::min<qsizetype>(end - at, std::max<qsizetype>(limit - used, 0)) + maxFoldedUtf8);
    while (at != end) {
        // A run of ASCII, folded through the table.
        const qsizetype room = limit - used;
        const auto *const runLimit = end - at > room ? at + std::max<qsizetype>(room, 0) : end;
        if (runLimit != at && *at < 0x80) {
            makeRoom(runLimit - at);
            char *const start = out.data() + used;
            char *to = start;
            while (at != runLimit && *at < 0x80) {
                *to++ = asciiFolded[*at++];
            }
            used += to - start;
            if (at == end) {
                break;
            }
        }
        if (*at < 0x80) {
            // ASCII that does not fit.
            break;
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
        const QByteArrayView folded = foldCodePoint(codePoint).utf8;
        if (folded.size() > limit - used) {
            break;
        }
        makeRoom(folded.size());
        std::memcpy(out.data() + used, folded.data(), size_t(folded.size()));
        used += folded.size();
        at += length;
    }
    out.resize(used);
    return at - begin;
}

namespace {

// Builds the plain form of Markdown with each unit's origin.
class PlainWriter
{
public:
    PlainWriter(QStringView text, QList<qsizetype> *origins) : _text(text), _origins(origins)
    {
        _out.reserve(text.size());
        if (_origins) {
            _origins->clear();
            _origins->reserve(text.size());
        }
    }

    QString take() { return std::move(_out); }

    void lines()
    {
        for (qsizetype start = 0; start <= _text.size();) {
            qsizetype end = _text.indexOf(QLatin1Char('\n'), start);
            if (end < 0) {
                end = _text.size();
            }
            line(start, end);
            if (end < _text.size()) {
                put(QLatin1Char('\n'), end);
            }
            start = end + 1;
        }
    }

private:
    void put(QChar c, qsizetype origin)
    {
        _out.append(c);
        if (_origins) {
            _origins->append(origin);
        }
    }

    void putRaw(qsizetype from, qsizetype to)
    {
        for (qsizetype i = from; i < to; ++i) {
            put(_text.at(i), i);
        }
    }

    qsizetype skipSpaces(qsizetype at, qsizetype end, qsizetype most = -1) const
    {
        qsizetype skipped = 0;
        while (at < end && (_text.at(at) == QLatin1Char(' ') || _text.at(at) == QLatin1Char('\t'))
               && (most < 0 || skipped < most)) {
            ++at;
            ++skipped;
        }
        return at;
    }

    qsizetype runOf(QChar c, qsizetype at, qsizetype end) const
    {
        qsizetype run = at;
        while (run < end && _text.at(run) == c) {
            ++run;
        }
        return run - at;
    }

    // A line of only -, * or _ (three or more of one, blanks between), or
    // of only = (a heading's underline).
    bool isRule(qsizetype at, qsizetype end) const
    {
        QChar mark;
        int count = 0;
        for (qsizetype i = at; i < end; ++i) {
            const QChar c = _text.at(i);
            if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
                continue;
            }
            if (mark.isNull() && QStringView(u"-*_=").contains(c)) {
                mark = c;
            }
            if (c != mark) {
                return false;
            }
            ++count;
        }
        return mark == QLatin1Char('=') ? count >= 1 : count >= 3;
    }

    void line(qsizetype start, qsizetype end)
    {
        if (end > start && _text.at(end - 1) == QLatin1Char('\r')) {
            --end;
        }
        const qsizetype at = skipSpaces(start, end, 3);
        if (at < end && (_text.at(at) == QLatin1Char('`') || _text.at(at) == QLatin1Char('~'))) {
            const QChar mark = _text.at(at);
            const qsizetype run = runOf(mark, at, end);
            if (run >= 3) {
                if (_fence == 0) {
                    _fence = run;
                    _fenceMark = mark;
                    return;
                }
                if (mark == _fenceMark && run >= _fence && skipSpaces(at + run, end) == end) {
                    _fence = 0;
                    return;
                }
            }
        }
        if (_fence > 0) {
            putRaw(start, end);
            return;
        }
        if (isRule(start, end)) {
            return;
        }
        // Quote marks and list markers, as many as stand in front.
        qsizetype from = skipSpaces(start, end);
        for (;;) {
            if (from < end && _text.at(from) == QLatin1Char('>')) {
                from = skipSpaces(from + 1, end);
                continue;
            }
            if (from + 1 < end && QStringView(u"-*+").contains(_text.at(from))
                && (_text.at(from + 1) == QLatin1Char(' ') || _text.at(from + 1) == QLatin1Char('\t'))) {
                from = skipSpaces(from + 1, end);
                continue;
            }
            qsizetype digits = from;
            while (digits < end && digits - from < 9 && _text.at(digits).isDigit()) {
                ++digits;
            }
            if (digits > from && digits + 1 < end
                && (_text.at(digits) == QLatin1Char('.') || _text.at(digits) == QLatin1Char(')'))
                && _text.at(digits + 1) == QLatin1Char(' ')) {
                from = skipSpaces(digits + 1, end);
                continue;
            }
            break;
        }
        // A heading's marks, in front and at the end.
        const qsizetype hashes = runOf(QLatin1Char('#'), from, end);
        if (hashes >= 1 && hashes <= 6 && (from + hashes == end || _text.at(from + hashes) == QLatin1Char(' '))) {
            from = skipSpaces(from + hashes, end);
            qsizetype close = end;
            while (close > from && _text.at(close - 1) == QLatin1Char(' ')) {
                --close;
            }
            qsizetype closing = close;
            while (closing > from && _text.at(closing - 1) == QLatin1Char('#')) {
                --closing;
            }
            if (closing < close && (closing == from || _text.at(closing - 1) == QLatin1Char(' '))) {
                end = closing;
                while (end > from && _text.at(end - 1) == QLatin1Char(' ')) {
                    --end;
                }
            }
        }
        // A link reference definition: "[label]: target".
        if (from < end && _text.at(from) == QLatin1Char('[')) {
            const qsizetype close = closingBracket(from, end);
            if (close >= 0 && close + 1 < end && _text.at(close + 1) == QLatin1Char(':')) {
                return;
            }
        }
        inline_(from, end);
    }

    // The "]" that closes the "[" at open, or -1.
    qsizetype closingBracket(qsizetype open, qsizetype end) const
    {
        int depth = 0;
        for (qsizetype i = open; i < end; ++i) {
            const QChar c = _text.at(i);
            if (c == QLatin1Char('\\')) {
                ++i;
            } else if (c == QLatin1Char('[')) {
                ++depth;
            } else if (c == QLatin1Char(']') && --depth == 0) {
                return i;
            }
        }
        return -1;
    }

    // The ")" that closes a link's target opened at open, or -1.
    qsizetype closingParenthesis(qsizetype open, qsizetype end) const
    {
        int depth = 0;
        for (qsizetype i = open; i < end; ++i) {
            const QChar c = _text.at(i);
            if (c == QLatin1Char('\\')) {
                ++i;
            } else if (c == QLatin1Char('(')) {
                ++depth;
            } else if (c == QLatin1Char(')') && --depth == 0) {
                return i;
            }
        }
        return -1;
    }

    static bool isBlank(QChar c) { return c.isSpace(); }

    void inline_(qsizetype from, qsizetype end)
    {
        for (qsizetype i = from; i < end;) {
            const QChar c = _text.at(i);
            if (c == QLatin1Char('\\') && i + 1 < end && _text.at(i + 1).unicode() < 0x80
                && _text.at(i + 1).isPunct()) {
                put(_text.at(i + 1), i + 1);
                i += 2;
                continue;
            }
            if (c == QLatin1Char('`')) {
                const qsizetype run = runOf(c, i, end);
                // The same run of backticks closes the code.
                qsizetype close = i + run;
                for (; close < end; ++close) {
                    if (_text.at(close) == QLatin1Char('`')) {
                        const qsizetype closeRun = runOf(c, close, end);
                        if (closeRun == run) {
                            break;
                        }
                        close += closeRun - 1;
                    }
                }
                if (close < end) {
                    putRaw(i + run, close);
                    i = close + run;
                } else {
                    putRaw(i, i + run);
                    i += run;
                }
                continue;
            }
            if ((c == QLatin1Char('[')) || (c == QLatin1Char('!') && i + 1 < end && _text.at(i + 1) == QLatin1Char('['))) {
                const qsizetype open = c == QLatin1Char('!') ? i + 1 : i;
                const qsizetype close = closingBracket(open, end);
                if (close >= 0 && close + 1 < end && _text.at(close + 1) == QLatin1Char('(')) {
                    const qsizetype target = closingParenthesis(close + 1, end);
                    if (target >= 0) {
                        inline_(open + 1, close);
                        i = target + 1;
                        continue;
                    }
                }
                if (close >= 0 && close + 1 < end && _text.at(close + 1) == QLatin1Char('[')) {
                    const qsizetype label = closingBracket(close + 1, end);
                    if (label >= 0) {
                        inline_(open + 1, close);
                        i = label + 1;
                        continue;
                    }
                }
                put(c, i);
                ++i;
                continue;
            }
            if (c == QLatin1Char('<')) {
                // An address in angle brackets shows without them.
                const qsizetype close = _text.indexOf(QLatin1Char('>'), i);
                const QStringView inside = close >= 0 && close < end ? _text.sliced(i + 1, close - i - 1) : QStringView();
                if (!inside.isEmpty() && !inside.contains(QLatin1Char(' '))
                    && (inside.contains(QLatin1String("://")) || inside.startsWith(QLatin1String("mailto:")))) {
                    putRaw(i + 1, close);
                    i = close + 1;
                    continue;
                }
            }
            if (c == QLatin1Char('*') || c == QLatin1Char('_') || c == QLatin1Char('~')) {
                const qsizetype run = runOf(c, i, end);
                const QChar before = i > from ? _text.at(i - 1) : QLatin1Char(' ');
                const QChar after = i + run < end ? _text.at(i + run) : QLatin1Char(' ');
                // A mark between blanks is a character of the text; so is
                // an underscore inside a word, and a single tilde.
                const bool text = (isBlank(before) && isBlank(after))
                    || (c == QLatin1Char('_') && before.isLetterOrNumber() && after.isLetterOrNumber())
                    || (c == QLatin1Char('~') && run == 1);
                if (text) {
                    putRaw(i, i + run);
                }
                i += run;
                continue;
            }
            put(c, i);
            ++i;
        }
    }

    QStringView _text;
    QList<qsizetype> *_origins;
    QString _out;
    qsizetype _fence = 0;
    QChar _fenceMark;
};

} // namespace

QString plainText(QStringView markdown, QList<qsizetype> *origins)
{
    PlainWriter writer(markdown, origins);
    writer.lines();
    return writer.take();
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
    qsizetype longest = 0;
    for (const QString &word : foldedWords) {
        longest = std::max(longest, word.size());
    }
    if (text.isEmpty() || longest == 0) {
        return {};
    }
    // The text is folded a piece at a time, so that a long text whose
    // folded form is many times longer (U+FDFA folds to 18 units) never
    // stands folded as a whole; each piece goes on from the end of the one
    // before, as far back as a word can reach.
    constexpr qsizetype pieceUnits = 4096;
    Folded window;
    window.text.reserve(std::min(text.size(), pieceUnits) + longest);
    window.origins.reserve(window.text.capacity());
    for (qsizetype at = 0; at < text.size();) {
        qsizetype to = std::min(text.size(), at + pieceUnits);
        if (to < text.size() && text.at(to).isLowSurrogate() && text.at(to - 1).isHighSurrogate()) {
            ++to;
        }
        appendFoldedWithOrigins(text, at, to, window);
        at = to;
        qsizetype first = -1;
        qsizetype length = 0;
        for (const QString &word : foldedWords) {
            const qsizetype found = word.isEmpty() ? -1 : window.text.indexOf(word);
            if (found >= 0 && (first < 0 || found < first)) {
                first = found;
                length = word.size();
            }
        }
        if (first >= 0) {
            return originalSpan(text, window, first, length);
        }
        const qsizetype drop = window.text.size() - (longest - 1);
        if (drop > 0) {
            window.text.remove(0, drop);
            window.origins.remove(0, drop);
        }
    }
    return {};
}

} // namespace SearchText
