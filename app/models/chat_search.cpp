#include "app/models/chat_search.h"

#include "app/models/chat_history.h"
#include "app/models/search_text.h"

#include <QElapsedTimer>
#include <QMetaObject>

#include <algorithm>
#include <limits>
#include <string_view>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

// Slot numbers and offsets into the words' text fit 32 bits: the index
// takes at most maxIndexedBytes.
static_assert(ChatSearch::maxIndexedBytes < std::numeric_limits<quint32>::max());
static_assert(ChatSearch::maxIndexedBytesPerChat <= ChatSearch::maxIndexedBytes);
// Pieces start at most half a piece and 3 bytes (to reach a code point)
// apart, so a stretch of a long word starts at most that less one after the
// start of a piece; one of up to wholeWordBytes then ends inside the piece.
static_assert(ChatSearch::wholeWordBytes + ChatSearch::longWordBytes / 2 + 2 <= ChatSearch::longWordBytes);
// What the index takes in all (indexBytes()) is what the caps count (its
// words, their list entries), plus the lists' room to grow (at most as much
// again), the tables (a slot pointer and an entry per conversation) and
// the hits kept for recent query words (a bit per slot each). One run of
// text is folded into a buffer of at most the cap on folded text at a
// time. Past the caps, a query folds the rest of a conversation pieceBytes
// of UTF-8 at a time (at most 11 times that once folded) and keeps only
// that piece and the query's longest word.
namespace {
constexpr qsizetype pieceBytes = 16 * 1024;
// The first piece of a scan is smaller: a word is often found near the
// start, and then the rest need not be folded.
constexpr qsizetype firstPieceBytes = 1024;
// How long one slice of the background build runs at most: a key pressed
// meanwhile waits no longer than this.
constexpr qint64 sliceNs = 3'000'000;
// How many query words' hits are kept.
constexpr size_t keptHits = 32;

bool isAsciiSpace(unsigned char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

size_t hashOf(std::string_view word)
{
    return std::hash<std::string_view>{}(word);
}

bool hasBit(const std::vector<quint64> &bits, quint32 slot)
{
    const size_t at = slot / 64;
    return at < bits.size() && (bits[at] >> (slot % 64)) & 1;
}

void setBit(std::vector<quint64> &bits, quint32 slot)
{
    const size_t at = slot / 64;
    if (at >= bits.size()) {
        bits.resize(at + 1);
    }
    bits[at] |= quint64(1) << (slot % 64);
}

// Calls piece(start, end) for the pieces a long word is kept as: every
// piece longWordBytes long (the last one to the word's end), each starting
// half of that after the one before, all at the starts of code points.
template<typename Piece>
void forEachPiece(std::string_view word, Piece piece)
{
    const auto atCodePoint = [word](size_t at) {
        while (at < word.size() && (static_cast<unsigned char>(word[at]) & 0xC0) == 0x80) {
            ++at;
        }
        return at;
    };
    for (size_t start = 0;;) {
        const size_t end = atCodePoint(std::min(word.size(), start + size_t(ChatSearch::longWordBytes)));
        piece(start, end);
        if (end == word.size()) {
            return;
        }
        start = atCodePoint(start + size_t(ChatSearch::longWordBytes / 2));
    }
}

// Calls word(text) for each run of the folded text between white space.
template<typename Word>
void forEachWord(std::string_view folded, Word word)
{
    size_t at = 0;
    while (at < folded.size()) {
        while (at < folded.size() && isAsciiSpace(static_cast<unsigned char>(folded[at]))) {
            ++at;
        }
        size_t end = at;
        while (end < folded.size() && !isAsciiSpace(static_cast<unsigned char>(folded[end]))) {
            ++end;
        }
        if (end > at) {
            word(folded.substr(at, end - at));
        }
        at = end;
    }
}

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
    if (found == _index.constEnd()) {
        return;
    }
    // Its slot stays in the lists until they are renumbered.
    _slots[found->slot] = nullptr;
    ++_forgotten;
    _index.erase(found);
    if (_forgotten > 64 && _forgotten * 2 > qsizetype(_slots.size())) {
        _compact();
    }
}

void ChatSearch::_compact()
{
    std::vector<quint32> renumbered(_slots.size(), 0);
    std::vector<const Chat *> slots;
    slots.reserve(_slots.size() - size_t(_forgotten));
    for (size_t slot = 0; slot < _slots.size(); ++slot) {
        if (_slots[slot]) {
            renumbered[slot] = quint32(slots.size());
            slots.push_back(_slots[slot]);
        }
    }
    std::vector<std::vector<quint32>> kept(_holders.size());
    for (size_t number = 0; number < _holders.size(); ++number) {
        _forEachHolder(number, [&](quint32 slot) {
            if (_slots[slot]) {
                kept[number].push_back(renumbered[slot]);
            }
        });
    }
    _slots = std::move(slots);
    _indexedBytes = qsizetype(_wordText.size()) + qsizetype(_wordStarts.size()) * (_wordOverhead - 1);
    for (size_t number = 0; number < _holders.size(); ++number) {
        _holders[number].clear();
        _dense[number] = false;
        for (const quint32 slot : kept[number]) {
            _addHolder(number, slot);
        }
        _holders[number].shrink_to_fit();
        _indexedBytes += qsizetype(kept[number].size()) * _holderCost;
    }
    for (Entry &entry : _index) {
        entry.slot = renumbered[entry.slot];
    }
    _forgotten = 0;
    _hits.clear();
    _queryWords.clear();
}

void ChatSearch::_clear()
{
    _index.clear();
    _index.squeeze();
    _wordText = QByteArray();
    _wordStarts = {};
    _holders = {};
    _dense = {};
    _table = {};
    _slots = {};
    _forgotten = 0;
    _hits = {};
    _queryWords.clear();
    _indexedBytes = 0;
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
        _clear();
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
    // The list may have changed between slices: a conversation passed
    // over that way is indexed by the first query that needs it.
    for (qsizetype done = 0; _buildAt < _chats.size(); ++_buildAt) {
        if (done == _chatsPerSlice || clock.nsecsElapsed() > sliceNs) {
            QMetaObject::invokeMethod(this, &ChatSearch::_buildSlice, Qt::QueuedConnection);
            return;
        }
        const ChatPtr chat = _chats.at(_buildAt);
        if (_indexedBytes < _cap && !_index.contains(chat.get())) {
            _entryFor(chat);
            ++done;
        }
        chat->packText();
    }
    _building = false;
#if defined(__GLIBC__)
    // The texts packed leave holes in the heap that the allocator keeps
    // for itself until told otherwise.
    malloc_trim(0);
#endif
    Q_EMIT indexBuilt();
}

qsizetype ChatSearch::indexBytes() const
{
    qsizetype flags = qsizetype(_dense.capacity() / 8);
    qsizetype bytes = flags + _wordText.capacity() + qsizetype(_wordStarts.capacity() * sizeof(quint32));
    bytes += qsizetype(_holders.capacity() * sizeof(std::vector<quint32>));
    for (const std::vector<quint32> &holders : _holders) {
        bytes += qsizetype(holders.capacity() * sizeof(quint32));
    }
    bytes += qsizetype(_table.capacity() * sizeof(quint32) + _slots.capacity() * sizeof(const Chat *));
    bytes += _index.capacity() * qsizetype(sizeof(void *)) + _index.size() * qsizetype(sizeof(const Chat *) + sizeof(Entry));
    for (const WordHits &hits : _hits) {
        bytes += qsizetype(hits.word.capacity() + hits.slots.capacity() * sizeof(quint64));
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

std::string_view ChatSearch::_wordAt(qsizetype number) const
{
    const size_t start = _wordStarts[size_t(number)];
    const size_t end = size_t(number) + 1 < _wordStarts.size() ? _wordStarts[size_t(number) + 1] - 1
                                                               : size_t(_wordText.size()) - 1;
    return std::string_view(_wordText.constData() + start, end - start);
}

qsizetype ChatSearch::_findWord(std::string_view word, size_t hash) const
{
    if (_table.empty()) {
        return -1;
    }
    const size_t mask = _table.size() - 1;
    for (size_t at = hash & mask;; at = (at + 1) & mask) {
        const quint32 number = _table[at];
        if (number == 0) {
            return -1;
        }
        if (_wordAt(number - 1) == word) {
            return qsizetype(number) - 1;
        }
    }
}

void ChatSearch::_growTable()
{
    std::vector<quint32> table(std::max<size_t>(16, _table.size() * 2), 0);
    const size_t mask = table.size() - 1;
    for (size_t number = 0; number < _wordStarts.size(); ++number) {
        size_t at = hashOf(_wordAt(qsizetype(number))) & mask;
        while (table[at] != 0) {
            at = (at + 1) & mask;
        }
        table[at] = quint32(number + 1);
    }
    _table = std::move(table);
}

qsizetype ChatSearch::_costOf(std::string_view word, quint32 slot) const
{
    const auto costOfWhole = [this, slot](std::string_view whole) {
        const qsizetype number = _findWord(whole, hashOf(whole));
        if (number < 0) {
            return qsizetype(whole.size()) + _wordOverhead + _holderCost;
        }
        return _holds(size_t(number), slot) ? qsizetype(0) : _holderCost;
    };
    if (qsizetype(word.size()) <= longWordBytes) {
        return costOfWhole(word);
    }
    qsizetype cost = 0;
    forEachPiece(word, [&](size_t start, size_t end) { cost += costOfWhole(word.substr(start, end - start)); });
    return cost;
}

qsizetype ChatSearch::_addWhole(std::string_view word, quint32 slot, std::vector<quint32> &held)
{
    const size_t hash = hashOf(word);
    qsizetype number = _findWord(word, hash);
    qsizetype cost = 0;
    if (number < 0) {
        cost += qsizetype(word.size()) + _wordOverhead;
        if ((_wordStarts.size() + 1) * 2 > _table.size()) {
            _growTable();
        }
        number = qsizetype(_wordStarts.size());
        _wordStarts.push_back(quint32(_wordText.size()));
        _wordText.append(word.data(), qsizetype(word.size()));
        _wordText.append('\n');
        _holders.emplace_back();
        _dense.push_back(false);
        const size_t mask = _table.size() - 1;
        size_t at = hash & mask;
        while (_table[at] != 0) {
            at = (at + 1) & mask;
        }
        _table[at] = quint32(number + 1);
    }
    if (!_holds(size_t(number), slot)) {
        _addHolder(size_t(number), slot);
        held.push_back(quint32(number));
        cost += _holderCost;
    }
    return cost;
}

bool ChatSearch::_holds(size_t number, quint32 slot) const
{
    const std::vector<quint32> &holders = _holders[number];
    if (_dense[number]) {
        return slot / 32 < holders.size() && (holders[slot / 32] >> (slot % 32)) & 1;
    }
    return !holders.empty() && holders.back() == slot;
}

void ChatSearch::_addHolder(size_t number, quint32 slot)
{
    std::vector<quint32> &holders = _holders[number];
    if (!_dense[number] && qsizetype(holders.size() + 1) * 32 >= qsizetype(_slots.size()) + _denseAfter) {
        // From here on a bit per slot takes less than the list.
        std::vector<quint32> bits((_slots.size() + 31) / 32, 0);
        for (const quint32 held : holders) {
            bits[held / 32] |= quint32(1) << (held % 32);
        }
        holders = std::move(bits);
        _dense[number] = true;
    }
    if (_dense[number]) {
        if (slot / 32 >= holders.size()) {
            holders.resize(slot / 32 + 1);
        }
        holders[slot / 32] |= quint32(1) << (slot % 32);
        return;
    }
    holders.push_back(slot);
}

qsizetype ChatSearch::_addWord(std::string_view word, quint32 slot, std::vector<quint32> &held)
{
    if (qsizetype(word.size()) <= longWordBytes) {
        return _addWhole(word, slot, held);
    }
    qsizetype cost = 0;
    forEachPiece(word, [&](size_t start, size_t end) { cost += _addWhole(word.substr(start, end - start), slot, held); });
    return cost;
}

ChatSearch::Entry ChatSearch::_add(const Chat &chat, qsizetype limit)
{
    Entry entry;
    entry.slot = quint32(_slots.size());
    _slots.push_back(&chat);
    std::vector<quint32> held;
    qsizetype foldedBytes = 0;
    QByteArray folded;
    const auto wordsOf = [&folded] { return std::string_view(folded.constData(), size_t(folded.size())); };
    const auto costOf = [&] {
        qsizetype cost = 0;
        forEachWord(wordsOf(), [&](std::string_view word) { cost += _costOf(word, entry.slot); });
        return cost;
    };
    // Adds the words folded and gives what they cost.
    const auto addAll = [&] {
        qsizetype cost = 0;
        forEachWord(wordsOf(), [&](std::string_view word) {
            entry.longWords = entry.longWords || qsizetype(word.size()) > longWordBytes;
            cost += _addWord(word, entry.slot, held);
        });
        foldedBytes += folded.size();
        return cost;
    };
    forEachPart(chat, [&](qsizetype part, QByteArrayView text) {
        // The whole part at once when it fits: a word costs at most its
        // length times this (a long word's pieces hold each byte about
        // twice, and each of them costs a word's overhead).
        constexpr qsizetype mostPerByte = 2 + _wordOverhead + _holderCost;
        const qsizetype room = _capPerChat - foldedBytes;
        folded.clear();
        if (room > 0 && SearchText::appendFoldedUtf8(text, folded, room) == text.size()) {
            if (entry.cost + folded.size() * mostPerByte <= limit) {
                entry.cost += addAll();
                return false;
            }
        }
        // Else a run of text between white space at a time, folded (which
        // may put white space into it), costed and only then added: a run
        // that does not fit is left, with all that follows, to the scans.
        const auto *const bytes = reinterpret_cast<const unsigned char *>(text.data());
        qsizetype at = 0;
        while (at < text.size()) {
            while (at < text.size() && isAsciiSpace(bytes[at])) {
                ++at;
            }
            qsizetype end = at;
            while (end < text.size() && !isAsciiSpace(bytes[end])) {
                ++end;
            }
            if (end == at) {
                break;
            }
            folded.clear();
            const qsizetype runRoom = _capPerChat - foldedBytes;
            const bool fits =
                runRoom > 0 && SearchText::appendFoldedUtf8(text.sliced(at, end - at), folded, runRoom) == end - at;
            const qsizetype cost = fits ? costOf() : 0;
            if (!fits || entry.cost + cost > limit) {
                entry.cutPart = part;
                entry.cutOffset = at;
                return true;
            }
            entry.cost += addAll();
            at = end;
        }
        return false;
    });
    _indexedBytes += entry.cost;
    _noteHits(entry.slot, held);
    return entry;
}

void ChatSearch::_scanFolded(const Chat &chat, qsizetype fromPart, qsizetype fromOffset, qsizetype keep,
                             const std::function<bool(qsizetype, std::string_view)> &look)
{
    bool done = false;
    QByteArray window;
    qsizetype piece = firstPieceBytes;
    forEachPart(chat, [&](qsizetype part, QByteArrayView text) {
        if (done || part < fromPart) {
            return done;
        }
        qsizetype at = part == fromPart ? std::min(fromOffset, text.size()) : 0;
        window.clear();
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

bool ChatSearch::_scanFinds(const Chat &chat, qsizetype fromPart, qsizetype fromOffset,
                            std::vector<std::string_view> words)
{
    size_t longest = 0;
    for (const std::string_view word : words) {
        longest = std::max(longest, word.size());
    }
    _scanFolded(chat, fromPart, fromOffset, qsizetype(longest) - 1, [&words](qsizetype, std::string_view folded) {
        std::erase_if(words, [folded](std::string_view word) { return folded.find(word) != std::string_view::npos; });
        return words.empty();
    });
    return words.empty();
}

const ChatSearch::Entry &ChatSearch::_entryFor(const ChatPtr &chat)
{
    auto found = _index.constFind(chat.get());
    if (found == _index.constEnd()) {
        found = _index.insert(chat.get(), _add(*chat, std::min(_capPerChat, std::max<qsizetype>(0, _cap - _indexedBytes))));
    }
    return *found;
}

const std::vector<quint64> &ChatSearch::_hitsOf(const std::string &word)
{
    for (WordHits &hits : _hits) {
        if (hits.word == word) {
            return hits.slots;
        }
    }
    WordHits &hits = _hits.emplace_back();
    hits.word = word;
    hits.slots.assign((_slots.size() + 63) / 64, 0);
    // The word lies inside one word of the index at each place it is found:
    // none holds a line break.
    const std::string_view text(_wordText.constData(), size_t(_wordText.size()));
    for (size_t at = text.find(word); at != std::string_view::npos;) {
        const auto after = std::upper_bound(_wordStarts.cbegin(), _wordStarts.cend(), quint32(at));
        const auto number = size_t(after - _wordStarts.cbegin()) - 1;
        if (_dense[number]) {
            const std::vector<quint32> &bits = _holders[number];
            for (size_t k = 0; k < bits.size(); ++k) {
                hits.slots[k / 2] |= quint64(bits[k]) << (32 * (k % 2));
            }
        } else {
            for (const quint32 slot : _holders[number]) {
                hits.slots[slot / 64] |= quint64(1) << (slot % 64);
            }
        }
        if (after == _wordStarts.cend()) {
            break;
        }
        at = text.find(word, *after);
    }
    return hits.slots;
}

void ChatSearch::_noteHits(quint32 slot, const std::vector<quint32> &held)
{
    for (WordHits &hits : _hits) {
        const bool found = std::any_of(held.cbegin(), held.cend(), [&](quint32 number) {
            return _wordAt(qsizetype(number)).find(hits.word) != std::string_view::npos;
        });
        if (found) {
            setBit(hits.slots, slot);
        }
    }
}

const std::vector<const std::vector<quint64> *> &ChatSearch::_hitsOfQuery(const Query &query)
{
    if (_queryWords != query._utf8) {
        // The oldest words' hits go first, none of this query's.
        for (auto oldest = _hits.begin(); _hits.size() > keptHits && oldest != _hits.end();) {
            const bool inQuery = std::find(query._utf8.cbegin(), query._utf8.cend(), oldest->word) != query._utf8.cend();
            oldest = inQuery ? oldest + 1 : _hits.erase(oldest);
        }
        // Adding to the deque leaves its elements where they are.
        _queryHits.clear();
        for (const std::string &word : query._utf8) {
            _queryHits.push_back(&_hitsOf(word));
        }
        _queryWords = query._utf8;
    }
    return _queryHits;
}

bool ChatSearch::matches(const ChatPtr &chat, const Query &query)
{
    if (query.isEmpty()) {
        return true;
    }
    if (!chat) {
        return false;
    }
    auto found = _index.constFind(chat.get());
    if (found == _index.constEnd()) {
        if (!_indexed || !_stored.contains(chat.get())) {
            return _scanFinds(*chat, 0, 0, {query._utf8.cbegin(), query._utf8.cend()});
        }
        _entryFor(chat);
        found = _index.constFind(chat.get());
    }
    const Entry entry = *found;
    const std::vector<const std::vector<quint64> *> &hits = _hitsOfQuery(query);
    const bool all = std::all_of(hits.cbegin(), hits.cend(), [&entry](const std::vector<quint64> *slots) {
        return hasBit(*slots, entry.slot);
    });
    if (all) {
        return true;
    }
    std::vector<std::string_view> words;
    for (size_t i = 0; i < hits.size(); ++i) {
        if (!hasBit(*hits[i], entry.slot)) {
            words.emplace_back(query._utf8[i]);
        }
    }
    // A word the index did not show may lie past its cut, or across the
    // pieces of a long word.
    const bool acrossPieces = entry.longWords && std::any_of(words.cbegin(), words.cend(), [](std::string_view word) {
        return qsizetype(word.size()) > wholeWordBytes;
    });
    if (acrossPieces) {
        return _scanFinds(*chat, 0, 0, std::move(words));
    }
    return entry.isCut() && _scanFinds(*chat, entry.cutPart, entry.cutOffset, std::move(words));
}

qsizetype ChatSearch::_firstMatchingMessage(const Chat &chat, const Query &query)
{
    qsizetype message = -1;
    _scanFolded(chat, 1, 0, query._longest - 1, [&](qsizetype part, std::string_view folded) {
        const bool found = std::any_of(query._utf8.cbegin(), query._utf8.cend(), [folded](const std::string &word) {
            return folded.find(word) != std::string_view::npos;
        });
        if (found) {
            message = part - 1;
        }
        return found;
    });
    return message;
}

QString ChatSearch::snippet(const ChatPtr &chat, const Query &query)
{
    if (!chat || query.isEmpty()) {
        return {};
    }
    const qsizetype matching = _firstMatchingMessage(*chat, query);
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
