#include "app/models/compact_chat_reader.h"

#include "common/hex_digit.h"

#include <QtEndian>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <bit>
#include <cstring>
#include <utility>

namespace chat_detail {

namespace {

// The eight bytes at eight, with the top bit of each byte that ends a
// run of plain string bytes (a quote, a backslash or a control
// character) set; bits above the first such byte may be set wrongly.
quint64 runEnds(const char *eight)
{
    constexpr quint64 ones = 0x0101010101010101ULL;
    constexpr quint64 highs = 0x8080808080808080ULL;
    quint64 v;
    std::memcpy(&v, eight, sizeof v);
    v = qFromLittleEndian(v);
    // A byte below n sets its top bit in (x - n * ones) & ~x; a borrow
    // can only mark bytes above a true one.
    const auto below = [](quint64 x, quint64 n) { return (x - n * ones) & ~x & highs; };
    return below(v ^ ('"' * ones), 1) | below(v ^ ('\\' * ones), 1) | below(v, 0x20);
}

// The first byte from `at` on that ends a run of plain string bytes (a
// quote, a backslash or a control character), or end when there is none.
// Sixteen bytes at a time where the processor has SSE2 (every x86-64
// does), else eight.
const char *plainRunEnd(const char *at, const char *end)
{
#ifdef __SSE2__
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    while (end - at >= 16) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        // A control character is one that the minimum with 0x1F leaves as it is.
        const __m128i control = _mm_cmpeq_epi8(_mm_min_epu8(bytes, lastControl), bytes);
        const __m128i special =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(bytes, quote), _mm_cmpeq_epi8(bytes, backslash)), control);
        if (const int mask = _mm_movemask_epi8(special)) {
            return at + std::countr_zero(static_cast<unsigned>(mask));
        }
        at += 16;
    }
#endif
    while (end - at >= 8) {
        if (const quint64 ends = runEnds(at)) {
            return at + std::countr_zero(ends) / 8;
        }
        at += 8;
    }
    while (at != end) {
        const auto c = static_cast<unsigned char>(*at);
        if (c == '"' || c == '\\' || c < 0x20) {
            return at;
        }
        ++at;
    }
    return end;
}

// The four hexadecimal digits at `digits` as a number, or -1.
int hexCode(const char *digits)
{
    int code = 0;
    for (int i = 0; i < 4; ++i) {
        const int digit = hexValue(digits[i]);
        if (digit < 0) {
            return -1;
        }
        code = code * 16 + digit;
    }
    return code;
}

// The roles are a handful of words repeated in every message: they
// share one string each instead of one copy per message.
QString internedOrNew(QByteArrayView utf8)
{
    static const QString known[] = {MessageRole::user, MessageRole::model, MessageRole::thinking,
                                    MessageRole::error};
    if (utf8.size() <= 8) {
        for (const QString &word : known) {
            if (QLatin1StringView(utf8) == word) {
                return word;
            }
        }
    }
    return QString::fromUtf8(utf8);
}

} // namespace

template<qsizetype N>
bool CompactChatReader::_literal(const char (&text)[N])
{
    constexpr qsizetype length = N - 1;
    if (_end - _at < length || std::memcmp(_at, text, length) != 0) {
        return false;
    }
    _at += length;
    return true;
}

std::shared_ptr<Chat> CompactChatReader::read(QByteArray &text)
{
    CompactChatReader reader(text);
    QString id;
    QString title;
    if (!reader._literal("{\"id\":") || !reader._string(id) || !reader._literal(",\"title\":")
        || !reader._string(title) || !reader._literal(",\"messages\":[")) {
        return nullptr;
    }
    const qsizetype listStart = reader._at - text.constData();
    if (!reader._messageList(nullptr) || !reader._literal("}") || reader._at != reader._end) {
        return nullptr;
    }
    auto chat = std::make_shared<Chat>(std::move(id), QList<ChatMessagePtr>(), std::move(title));
    if (text.at(listStart) != ']') {
        // A text the caller still holds, or one that does not own its
        // bytes, is copied; one handed over is kept as it is.
        chat->_unreadMessages = std::exchange(text, QByteArray());
        chat->_unreadMessages.detach();
        chat->_unreadMessagesAt = listStart;
    }
    return chat;
}

QList<ChatMessagePtr> CompactChatReader::messagesOf(QByteArrayView list)
{
    QList<ChatMessagePtr> messages;
    CompactChatReader reader(list);
    const bool readable = reader._messageList(&messages);
    Q_ASSERT(readable);
    Q_UNUSED(readable);
    return messages;
}

void CompactChatReader::textsOf(QByteArrayView list, const std::function<bool(QByteArrayView)> &visit)
{
    CompactChatReader reader(list);
    if (reader._literal("]")) {
        return;
    }
    for (;;) {
        QByteArrayView markdown;
        const bool readable = reader._literal("{\"role\":") && reader._unescaped(nullptr)
            && reader._literal(",\"markdown\":") && reader._unescaped(&markdown) && reader._literal("}");
        // Checked when the conversation was read.
        Q_ASSERT(readable);
        if (!readable) {
            return;
        }
        if (visit(markdown) || reader._literal("]") || !reader._literal(",")) {
            return;
        }
    }
}

bool CompactChatReader::_messageList(QList<ChatMessagePtr> *out)
{
    if (_literal("]")) {
        return true;
    }
    for (;;) {
        QByteArrayView role;
        QByteArrayView markdown;
        if (!_literal("{\"role\":") || !_unescaped(out ? &role : nullptr)) {
            return false;
        }
        QString roleText;
        if (out) {
            roleText = internedOrNew(role);
        }
        if (!_literal(",\"markdown\":") || !_unescaped(out ? &markdown : nullptr) || !_literal("}")) {
            return false;
        }
        if (out) {
            out->append(ChatMessage::fromUtf8(std::move(roleText), markdown.toByteArray()));
        }
        if (_literal("]")) {
            return true;
        }
        if (!_literal(",")) {
            return false;
        }
    }
}

bool CompactChatReader::_string(QString &out)
{
    QByteArrayView utf8;
    if (!_unescaped(&utf8)) {
        return false;
    }
    out = internedOrNew(utf8);
    return true;
}

bool CompactChatReader::_unescaped(QByteArrayView *out)
{
    if (!_literal("\"")) {
        return false;
    }
    const char *const start = _at;
    if (!out) {
        // Only checking: one pass, each escape checked where it stands.
        const char *at = start;
        for (;;) {
            at = plainRunEnd(at, _end);
            if (at == _end) {
                return false;
            }
            const auto c = static_cast<unsigned char>(*at);
            if (c == '"') {
                _at = at + 1;
                return true;
            }
            if (c < 0x20 || _end - at < 2) {
                return false;
            }
            switch (at[1]) {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                at += 2;
                break;
            case 'u': {
                // Surrogates (pairs or lone) are left to the general parser.
                const int code = _end - at < 6 ? -1 : hexCode(at + 2);
                if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) {
                    return false;
                }
                at += 6;
                break;
            }
            default:
                return false;
            }
        }
    }

    // Find the closing quote first: the unescaped text is never longer
    // than the escaped one, so it can then be written in one buffer.
    const char *close = start;
    bool escaped = false;
    for (;;) {
        close = plainRunEnd(close, _end);
        if (close == _end) {
            return false;
        }
        const auto c = static_cast<unsigned char>(*close);
        if (c == '"') {
            break;
        }
        if (c < 0x20) {
            return false;
        }
        escaped = true;
        if (_end - close < 2) {
            return false;
        }
        close += 2;
    }
    _at = close + 1;
    if (!escaped) {
        *out = QByteArrayView(start, close - start);
        return true;
    }

    _scratch.resize(close - start);
    char *to = _scratch.data();
    const char *from = start;
    while (from != close) {
        const char *slash = static_cast<const char *>(std::memchr(from, '\\', size_t(close - from)));
        const char *runEnd = slash ? slash : close;
        std::memcpy(to, from, size_t(runEnd - from));
        to += runEnd - from;
        from = runEnd;
        if (!slash) {
            break;
        }
        const char kind = from[1];
        from += 2;
        switch (kind) {
        case '"': *to++ = '"'; break;
        case '\\': *to++ = '\\'; break;
        case '/': *to++ = '/'; break;
        case 'b': *to++ = '\b'; break;
        case 'f': *to++ = '\f'; break;
        case 'n': *to++ = '\n'; break;
        case 'r': *to++ = '\r'; break;
        case 't': *to++ = '\t'; break;
        case 'u': {
            const int code = close - from < 4 ? -1 : hexCode(from);
            // Surrogates (pairs or lone) are left to the general parser.
            if (code < 0 || (code >= 0xD800 && code <= 0xDFFF)) {
                return false;
            }
            from += 4;
            if (code < 0x80) {
                *to++ = static_cast<char>(code);
            } else if (code < 0x800) {
                *to++ = static_cast<char>(0xC0 | (code >> 6));
                *to++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                *to++ = static_cast<char>(0xE0 | (code >> 12));
                *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (code & 0x3F));
            }
            break;
        }
        default:
            return false;
        }
    }
    *out = QByteArrayView(_scratch.constData(), to - _scratch.constData());
    return true;
}

} // namespace chat_detail
