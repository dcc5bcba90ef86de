#include "app/models/compact_chat_reader.h"

#include "common/hex_digit.h"

#include <QtEndian>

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
    // Find the closing quote first: the unescaped text is never longer
    // than the escaped one, so it can then be written in one buffer.
    // Plain bytes are passed over eight at a time.
    const char *const start = _at;
    const char *close = start;
    bool escaped = false;
    for (;;) {
        quint64 ends = 0;
        while (_end - close >= 8 && (ends = runEnds(close)) == 0) {
            close += 8;
        }
        if (ends != 0) {
            close += std::countr_zero(ends) / 8;
        }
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
        if (c == '\\') {
            escaped = true;
            if (_end - close < 2) {
                return false;
            }
            close += 2;
        } else {
            ++close;
        }
    }
    _at = close + 1;
    if (!escaped) {
        if (out) {
            *out = QByteArrayView(start, close - start);
        }
        return true;
    }

    // Only checking: nothing is written but the last escape.
    char discard[4];
    if (out) {
        _scratch.resize(close - start);
    }
    char *to = out ? _scratch.data() : discard;
    const char *from = start;
    while (from != close) {
        const char *slash = static_cast<const char *>(std::memchr(from, '\\', size_t(close - from)));
        const char *runEnd = slash ? slash : close;
        if (out) {
            std::memcpy(to, from, size_t(runEnd - from));
            to += runEnd - from;
        }
        from = runEnd;
        if (!slash) {
            break;
        }
        if (!out) {
            to = discard;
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
            if (close - from < 4) {
                return false;
            }
            int code = 0;
            for (int i = 0; i < 4; ++i) {
                const int digit = hexValue(from[i]);
                if (digit < 0) {
                    return false;
                }
                code = code * 16 + digit;
            }
            from += 4;
            // Surrogates (pairs or lone) are left to the general parser.
            if (code >= 0xD800 && code <= 0xDFFF) {
                return false;
            }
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
    if (out) {
        *out = QByteArrayView(_scratch.constData(), to - _scratch.constData());
    }
    return true;
}

} // namespace chat_detail
