#include "app/models/chat_search.h"

#include "app/models/chat_history.h"
#include "app/models/search_text.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <limits>
#include <string_view>

// Offsets into a conversation's folded text fit 32 bits: the index keeps
// at most maxIndexedBytesPerChat of it.
static_assert(ChatSearch::maxIndexedBytesPerChat < std::numeric_limits<quint32>::max());
static_assert(ChatSearch::maxIndexedBytesPerChat <= ChatSearch::maxIndexedBytes);
// What the index takes in all (indexBytes()) is bounded by
//   maxIndexedBytes + conversations * (_entryOverhead + 2 * sizeof(void *))
// plus the rounding of the folded texts' allocations: the capped bytes,
// then for each conversation held its entry and its slots in the table
// (fewer than 2 per entry). A conversation's text is folded into a buffer
// that may grow to about twice its cap while it is built, then is
// cut to size. Past the caps, a query folds the rest of a conversation
// pieceBytes of UTF-8 at a time (at most 11 times that once folded) and
// keeps only that piece and the query's longest word.
namespace {
constexpr qsizetype pieceBytes = 16 * 1024;
// The first piece of a scan is smaller: a word is often found near the
// start, and then the rest need not be folded.
constexpr qsizetype firstPieceBytes = 1024;
// How long one slice of the background build runs at most: a key pressed
// meanwhile waits no longer than this.
constexpr qint64 sliceNs = 3'000'000;
} // namespace

ChatSearch::Query::Query(QStringView text) : _words(SearchText::queryWords(text))
{
    for (const QString &word : std::as_const(_words)) {
        _utf8.push_back(word.toStdString());
        _longest = std::max(_longest, qsizetype(_utf8.back().size()));
    }
}

bool ChatSearch::Query::narrows(const Query &other) const
{
    if (other.isEmpty()) {
        return false;
    }
    return std::all_of(other._words.cbegin(), other._words.cend(), [this](const QString &wider) {
        return std::any_of(_words.cbegin(), _words.cend(), [&wider](const QString &word) { return word.contains(wider); });
    });
}

ChatSearch::ChatSearch(ChatHistory &history, QObject *parent) : QObject(parent), _history(history)
{
    _chats = _history.chats();
    for (const ChatPtr &chat : std::as_const(_chats)) {
        _stored.insert(chat.get());
    }
    connect(&_history, &ChatHistory::chatInserted, this, &ChatSearch::_onInserted);
    connect(&_history, &ChatHistory::chatRemoved, this, &ChatSearch::_onRemoved);
    connect(&_history, &ChatHistory::chatMoved, this, &ChatSearch::_onMoved);
    connect(&_history, &ChatHistory::chatUpdated, this, &ChatSearch::_onUpdated);
}

void ChatSearch::_forget(const Chat *chat)
{
    const auto found = _index.constFind(chat);
    if (found != _index.constEnd()) {
        _indexedBytes -= found->cappedBytes();
        _index.erase(found);
    }
}

void ChatSearch::_onInserted(int index)
{
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index >= chats.size() || index > _chats.size()) {
        return;
    }
    const ChatPtr &chat = chats.at(index);
    _chats.insert(index, chat);
    _stored.insert(chat.get());
    _forget(chat.get());
}

void ChatSearch::_onRemoved(int index)
{
    if (index < 0 || index >= _chats.size()) {
        return;
    }
    const ChatPtr chat = _chats.takeAt(index);
    _stored.remove(chat.get());
    _forget(chat.get());
}

void ChatSearch::_onMoved(int from, int to)
{
    if (from < 0 || to < 0 || from >= _chats.size() || to >= _chats.size()) {
        return;
    }
    _chats.move(from, to);
}

void ChatSearch::_onUpdated(int index)
{
    const QList<ChatPtr> chats = _history.chats();
    if (index >= 0 && index < chats.size()) {
        _forget(chats.at(index).get());
    }
}

void ChatSearch::setIndexed(bool indexed)
{
    _indexed = indexed;
    if (!indexed) {
        _building = false;
        _index.clear();
        _index.squeeze();
        _indexedBytes = 0;
    }
}

void ChatSearch::buildIndexInBackground()
{
    if (!_indexed || _building) {
        return;
    }
    _building = true;
    _buildAt = 0;
    QMetaObject::invokeMethod(this, &ChatSearch::_buildSlice, Qt::QueuedConnection);
}

void ChatSearch::_buildSlice()
{
    if (!_building) {
        return;
    }
    QElapsedTimer clock;
    clock.start();
    Entry scratch;
    // The list may have changed between slices: a conversation passed
    // over that way is indexed by the first query that needs it.
    for (qsizetype done = 0; _buildAt < _chats.size() && _indexedBytes < _cap; ++_buildAt) {
        if (done == _chatsPerSlice || clock.nsecsElapsed() > sliceNs) {
            QMetaObject::invokeMethod(this, &ChatSearch::_buildSlice, Qt::QueuedConnection);
            return;
        }
        const ChatPtr chat = _chats.at(_buildAt);
        if (!_index.contains(chat.get())) {
            _entryFor(chat, scratch);
            ++done;
        }
    }
    _building = false;
    Q_EMIT indexBuilt();
}

qsizetype ChatSearch::indexBytes() const
{
    // The table's slots; each entry's own cost; then what the entry holds.
    qsizetype bytes = _index.capacity() * qsizetype(sizeof(void *));
    for (auto entry = _index.cbegin(); entry != _index.cend(); ++entry) {
        bytes += _entryOverhead;
        bytes += entry->folded.capacity();
        bytes += qsizetype(entry->messageStarts.capacity() * sizeof(quint32));
    }
    return bytes;
}

namespace {

// Calls visit with the conversation's title (part 0) and each of its
// messages (parts 1, 2, ...) as UTF-8, in order, until visit returns true.
void forEachPart(const Chat &chat, const std::function<bool(qsizetype part, QByteArrayView utf8)> &visit)
{
    if (visit(0, chat.title.toUtf8())) {
        return;
    }
    qsizetype part = 0;
    chat.forEachMessageTextUntil([&](QByteArrayView utf8) { return visit(++part, utf8); });
}

} // namespace

ChatSearch::Entry ChatSearch::_fold(const Chat &chat, qsizetype limit)
{
    Entry entry;
    forEachPart(chat, [&entry, limit](qsizetype part, QByteArrayView text) {
        if (entry.isCut()) {
            return true;
        }
        // The part's start, if it is a message, and its line break must
        // fit.
        const qsizetype startBytes = part > 0 ? qsizetype(sizeof(quint32)) : 0;
        if (entry.cappedBytes() + startBytes + 1 > limit) {
            entry.cutPart = part;
            return true;
        }
        if (part > 0) {
            entry.messageStarts.push_back(quint32(entry.folded.size()));
        }
        const qsizetype room = limit - qsizetype(entry.messageStarts.size() * sizeof(quint32)) - 1;
        const qsizetype folded = SearchText::appendFoldedUtf8(text, entry.folded, room);
        if (folded < text.size()) {
            entry.cutPart = part;
            entry.cutOffset = folded;
        }
        if (part == 0) {
            entry.titleEnd = quint32(entry.folded.size());
        }
        // A word has no white space, so none matches across two parts.
        entry.folded.append('\n');
        return entry.isCut();
    });
    entry.folded.squeeze();
    entry.messageStarts.shrink_to_fit();
    return entry;
}

void ChatSearch::_scanPastCut(const Chat &chat, const Entry &entry, qsizetype keep,
                              const std::function<bool(qsizetype, std::string_view)> &look)
{
    if (!entry.isCut()) {
        return;
    }
    bool done = false;
    QByteArray window;
    qsizetype piece = firstPieceBytes;
    forEachPart(chat, [&](qsizetype part, QByteArrayView text) {
        if (done || part < entry.cutPart) {
            return done;
        }
        qsizetype at = 0;
        window.clear();
        if (part == entry.cutPart && entry.cutOffset > 0) {
            at = entry.cutOffset;
            // The end of what the index holds of this part, for a word that
            // begins there. Its line break is not part of the text.
            const qsizetype partStart = part == 0 ? 0 : qsizetype(entry.messageStarts.back());
            const qsizetype held = std::max<qsizetype>(0, entry.folded.size() - 1 - partStart);
            const qsizetype kept = std::min(held, keep);
            window.append(entry.folded.constData() + partStart + held - kept, kept);
        }
        do {
            // A piece ends at the start of a code point.
            qsizetype pieceEnd = std::min(text.size(), at + piece);
            piece = std::min(piece * 2, pieceBytes);
            while (pieceEnd < text.size() && (static_cast<unsigned char>(text.at(pieceEnd)) & 0xC0) == 0x80) {
                --pieceEnd;
            }
            SearchText::appendFoldedUtf8(text.sliced(at, pieceEnd - at), window);
            at = pieceEnd;
            if (look(part, std::string_view(window.constData(), size_t(window.size())))) {
                done = true;
                return true;
            }
            window.remove(0, std::max<qsizetype>(0, window.size() - keep));
        } while (at < text.size());
        return false;
    });
}

const ChatSearch::Entry &ChatSearch::_entryFor(const ChatPtr &chat, Entry &scratch)
{
    if (!_indexed || !_stored.contains(chat.get())) {
        scratch = _fold(*chat, _capPerChat);
        return scratch;
    }
    auto found = _index.constFind(chat.get());
    if (found == _index.constEnd()) {
        found = _index.insert(chat.get(), _fold(*chat, std::min(_capPerChat, _cap - _indexedBytes)));
        _indexedBytes += found->cappedBytes();
    }
    return *found;
}

bool ChatSearch::matches(const ChatPtr &chat, const Query &query)
{
    if (query.isEmpty()) {
        return true;
    }
    if (!chat) {
        return false;
    }
    Entry scratch;
    const Entry &entry = _entryFor(chat, scratch);
    // The standard library's find runs on memchr: several times faster
    // here than QByteArrayMatcher.
    const std::string_view text(entry.folded.constData(), size_t(entry.folded.size()));
    const auto inIndex = [text](const std::string &word) { return text.find(word) != std::string_view::npos; };
    if (!entry.isCut()) {
        return std::all_of(query._utf8.cbegin(), query._utf8.cend(), inIndex);
    }
    std::vector<std::string_view> missing;
    for (const std::string &word : query._utf8) {
        if (!inIndex(word)) {
            missing.emplace_back(word);
        }
    }
    if (missing.empty()) {
        return true;
    }
    _scanPastCut(*chat, entry, query._longest - 1, [&missing](qsizetype, std::string_view folded) {
        std::erase_if(missing, [folded](std::string_view word) { return folded.find(word) != std::string_view::npos; });
        return missing.empty();
    });
    return missing.empty();
}

qsizetype ChatSearch::_firstMatchingMessage(const Chat &chat, const Entry &entry, const Query &query)
{
    const std::string_view text(entry.folded.constData(), size_t(entry.folded.size()));
    size_t first = std::string_view::npos;
    if (!entry.isCut() || entry.cutPart > 0) {
        for (const std::string &word : query._utf8) {
            first = std::min(first, text.find(word, size_t(entry.titleEnd) + 1));
        }
    }
    if (first == std::string_view::npos) {
        qsizetype message = -1;
        _scanPastCut(chat, entry, query._longest - 1, [&](qsizetype part, std::string_view folded) {
            const bool found = part > 0 && std::any_of(query._utf8.cbegin(), query._utf8.cend(), [folded](const std::string &word) {
                return folded.find(word) != std::string_view::npos;
            });
            if (found) {
                message = part - 1;
            }
            return found;
        });
        return message;
    }
    const auto after = std::upper_bound(entry.messageStarts.cbegin(), entry.messageStarts.cend(), quint32(first));
    return qsizetype(after - entry.messageStarts.cbegin()) - 1;
}

QString ChatSearch::snippet(const ChatPtr &chat, const Query &query)
{
    if (!chat || query.isEmpty()) {
        return {};
    }
    Entry scratch;
    const qsizetype matching = _firstMatchingMessage(*chat, _entryFor(chat, scratch), query);
    const qsizetype wanted = std::max<qsizetype>(matching, 0);
    QString text;
    bool found = false;
    qsizetype at = 0;
    chat->forEachMessageText([&](QByteArrayView utf8) {
        if (at++ == wanted) {
            text = QString::fromUtf8(utf8);
            found = true;
        }
    });
    if (!found) {
        return {};
    }

    const SearchText::Span match = matching >= 0 ? SearchText::findFirst(text, query.words()) : SearchText::Span{};
    // The lines around the match, as plain text: enough of them for the
    // line whatever marks they hold, and not the whole of a long message.
    constexpr qsizetype reach = 2000;
    qsizetype from = std::max<qsizetype>(0, match.start - reach);
    if (from > 0) {
        const qsizetype lineStart = text.lastIndexOf(QLatin1Char('\n'), from);
        from = lineStart >= 0 && from - lineStart < reach ? lineStart + 1 : from;
        if (from < text.size() && text.at(from).isLowSurrogate()) {
            ++from;
        }
    }
    qsizetype to = std::min(text.size(), match.start + match.length + reach);
    if (to < text.size()) {
        const qsizetype lineEnd = text.indexOf(QLatin1Char('\n'), to);
        to = lineEnd >= 0 && lineEnd - to < reach ? lineEnd : to;
        if (to < text.size() && text.at(to - 1).isHighSurrogate()) {
            --to;
        }
    }
    QList<qsizetype> origins;
    const QString plain = SearchText::plainText(QStringView(text).sliced(from, to - from), &origins);
    qsizetype plainEnd = plain.size();
    while (plainEnd > 0 && plain.at(plainEnd - 1).isSpace()) {
        --plainEnd;
    }
    // Where the match stands in the plain text (where its marks stood, when
    // the match was in marks left out).
    const auto plainAt = [&origins](qsizetype at) {
        return qsizetype(std::lower_bound(origins.cbegin(), origins.cend(), at) - origins.cbegin());
    };
    const qsizetype matchStart = std::min(plainAt(match.start - from), plainEnd);
    const qsizetype matchEnd = std::max(matchStart, std::min(plainAt(match.start + match.length - from), plainEnd));

    // Some context before the match, starting at a word.
    qsizetype start = std::max<qsizetype>(0, matchStart - snippetLead);
    if (start > 0 && !plain.at(start - 1).isSpace()) {
        for (qsizetype i = start; i < matchStart; ++i) {
            if (plain.at(i).isSpace()) {
                start = i + 1;
                break;
            }
        }
        if (start < plainEnd && plain.at(start).isLowSurrogate()) {
            ++start;
        }
    }
    qsizetype end = std::min(plainEnd, std::max(start + snippetLength, matchEnd));
    if (end < plainEnd && end > start && plain.at(end - 1).isHighSurrogate()) {
        --end;
    }
    QString line = plain.sliced(start, end - start).simplified();
    if (from > 0 || !QStringView(plain).first(start).trimmed().isEmpty()) {
        line.prepend(QChar(0x2026));
    }
    if (end < plainEnd || to < text.size()) {
        line.append(QChar(0x2026));
    }
    return line;
}
