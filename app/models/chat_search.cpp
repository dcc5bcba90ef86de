#include "app/models/chat_search.h"

#include "app/models/chat_history.h"
#include "app/models/search_text.h"

#include <algorithm>
#include <limits>
#include <string_view>

// Offsets into a conversation's folded text fit 32 bits: a conversation
// file is far smaller.
static_assert(ChatHistory::maxFileSize * 2 < std::numeric_limits<quint32>::max());

ChatSearch::Query::Query(QStringView text) : _words(SearchText::queryWords(text))
{
    for (const QString &word : std::as_const(_words)) {
        _utf8.push_back(word.toStdString());
    }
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

void ChatSearch::_onInserted(int index)
{
    const QList<ChatPtr> chats = _history.chats();
    if (index < 0 || index >= chats.size() || index > _chats.size()) {
        return;
    }
    const ChatPtr &chat = chats.at(index);
    _chats.insert(index, chat);
    _stored.insert(chat.get());
    _index.remove(chat.get());
}

void ChatSearch::_onRemoved(int index)
{
    if (index < 0 || index >= _chats.size()) {
        return;
    }
    const ChatPtr chat = _chats.takeAt(index);
    _stored.remove(chat.get());
    _index.remove(chat.get());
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
        _index.remove(chats.at(index).get());
    }
}

void ChatSearch::setIndexed(bool indexed)
{
    _indexed = indexed;
    if (!indexed) {
        _index.clear();
        _index.squeeze();
    }
}

qsizetype ChatSearch::indexBytes() const
{
    // Each entry of the table: its key, the entry and Qt's bookkeeping of
    // about two pointers; then what the entry holds.
    qsizetype bytes = _index.capacity() * qsizetype(sizeof(void *));
    for (auto entry = _index.cbegin(); entry != _index.cend(); ++entry) {
        bytes += qsizetype(sizeof(const Chat *) + sizeof(Entry) + 2 * sizeof(void *));
        bytes += entry->folded.capacity();
        bytes += qsizetype(entry->messageStarts.capacity() * sizeof(quint32));
    }
    return bytes;
}

ChatSearch::Entry ChatSearch::_fold(const Chat &chat)
{
    Entry entry;
    SearchText::appendFoldedUtf8(chat.title.toUtf8(), entry.folded);
    entry.titleEnd = quint32(entry.folded.size());
    entry.folded.append('\n');
    chat.forEachMessageText([&entry](QByteArrayView text) {
        entry.messageStarts.push_back(quint32(entry.folded.size()));
        SearchText::appendFoldedUtf8(text, entry.folded);
        // A word has no white space, so none matches across two parts.
        entry.folded.append('\n');
    });
    entry.folded.squeeze();
    entry.messageStarts.shrink_to_fit();
    return entry;
}

const ChatSearch::Entry &ChatSearch::_entryFor(const ChatPtr &chat, Entry &scratch)
{
    if (!_indexed || !_stored.contains(chat.get())) {
        scratch = _fold(*chat);
        return scratch;
    }
    auto found = _index.constFind(chat.get());
    if (found == _index.constEnd()) {
        found = _index.insert(chat.get(), _fold(*chat));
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
    return std::all_of(query._utf8.cbegin(), query._utf8.cend(),
                       [text](const std::string &word) { return text.find(word) != std::string_view::npos; });
}

qsizetype ChatSearch::_firstMatchingMessage(const Entry &entry, const Query &query)
{
    const std::string_view text(entry.folded.constData(), size_t(entry.folded.size()));
    size_t first = std::string_view::npos;
    for (const std::string &word : query._utf8) {
        first = std::min(first, text.find(word, size_t(entry.titleEnd) + 1));
    }
    if (first == std::string_view::npos) {
        return -1;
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
    const qsizetype matching = _firstMatchingMessage(_entryFor(chat, scratch), query);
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
    // Some context before the match, starting at a word.
    qsizetype start = std::max<qsizetype>(0, match.start - snippetLead);
    if (start > 0 && !text.at(start - 1).isSpace()) {
        for (qsizetype i = start; i < match.start; ++i) {
            if (text.at(i).isSpace()) {
                start = i + 1;
                break;
            }
        }
        if (text.at(start).isLowSurrogate()) {
            ++start;
        }
    }
    qsizetype end = std::min(text.size(), std::max(start + snippetLength, match.start + match.length));
    if (end < text.size() && end > start && text.at(end - 1).isHighSurrogate()) {
        --end;
    }
    QString line = text.sliced(start, end - start).simplified();
    if (start > 0) {
        line.prepend(QChar(0x2026));
    }
    if (end < text.size()) {
        line.append(QChar(0x2026));
    }
    return line;
}
