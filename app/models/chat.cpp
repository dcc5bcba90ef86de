#include "app/models/chat.h"

#include <QtEndian>

#include <bit>
#include <cstring>
#include <utility>
#include <stdexcept>

namespace chat_detail {

// Reads exactly the compact form that compactJson writes for a conversation:
//   {"id":"…","title":"…","messages":[{"role":"…","markdown":"…"},…]}
// with no white space, these members in this order and nothing else. Any
// other text, valid or not, is left to the general parser: read() then
// gives null. Whatever it accepts, the general parser reads the same way.
//
// read() only checks the messages and keeps their text in the conversation;
// messagesOf() makes the objects from that text later, with the same
// checks, so it cannot fail where read() passed.
class CompactChatReader
{
public:
    explicit CompactChatReader(QByteArrayView text) : _at(text.data()), _end(text.data() + text.size()) {}

    // The conversation in text; null, with text untouched, when text is not
    // in the compact form. The conversation takes text over for its
    // messages.
    static std::shared_ptr<Chat> read(QByteArray &text)
    {
        CompactChatReader reader(text);
        QString id;
        QString title;
        if (!reader.literal("{\"id\":") || !reader.string(id) || !reader.literal(",\"title\":")
            || !reader.string(title) || !reader.literal(",\"messages\":[")) {
            return nullptr;
        }
        const qsizetype listStart = reader._at - text.constData();
        if (!reader.messageList(nullptr) || !reader.literal("}") || reader._at != reader._end) {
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

    // The messages that read() left unread: the list from just after its
    // opening "[".
    static QList<ChatMessagePtr> messagesOf(QByteArrayView list)
    {
        QList<ChatMessagePtr> messages;
        CompactChatReader reader(list);
        const bool readable = reader.messageList(&messages);
        Q_ASSERT(readable);
        Q_UNUSED(readable);
        return messages;
    }

    // The texts of the messages that read() left unread, in order, until
    // visit returns true.
    static void textsOf(QByteArrayView list, const std::function<bool(QByteArrayView)> &visit)
    {
        CompactChatReader reader(list);
        if (reader.literal("]")) {
            return;
        }
        for (;;) {
            QByteArrayView markdown;
            const bool readable = reader.literal("{\"role\":") && reader.unescaped(nullptr)
                && reader.literal(",\"markdown\":") && reader.unescaped(&markdown) && reader.literal("}");
            // Checked when the conversation was read.
            Q_ASSERT(readable);
            if (!readable) {
                return;
            }
            if (visit(markdown) || reader.literal("]") || !reader.literal(",")) {
                return;
            }
        }
    }

private:
    // The messages after the opening "[" of the list, through its closing
    // "]". Into out when given, else only checked.
    bool messageList(QList<ChatMessagePtr> *out)
    {
        if (literal("]")) {
            return true;
        }
        for (;;) {
            QByteArrayView role;
            QByteArrayView markdown;
            if (!literal("{\"role\":") || !unescaped(out ? &role : nullptr)) {
                return false;
            }
            QString roleText;
            if (out) {
                roleText = internedOrNew(role);
            }
            if (!literal(",\"markdown\":") || !unescaped(out ? &markdown : nullptr) || !literal("}")) {
                return false;
            }
            if (out) {
                out->append(ChatMessage::fromUtf8(std::move(roleText), markdown.toByteArray()));
            }
            if (literal("]")) {
                return true;
            }
            if (!literal(",")) {
                return false;
            }
        }
    }

    template<qsizetype N>
    bool literal(const char (&text)[N])
    {
        constexpr qsizetype length = N - 1;
        if (_end - _at < length || std::memcmp(_at, text, length) != 0) {
            return false;
        }
        _at += length;
        return true;
    }

    static bool plain(unsigned char c) { return c != '"' && c != '\\' && c >= 0x20; }

    static int hexValue(char c)
    {
        if (c >= '0' && c <= '9') {
            return c - '0';
        }
        if (c >= 'a' && c <= 'f') {
            return c - 'a' + 10;
        }
        if (c >= 'A' && c <= 'F') {
            return c - 'A' + 10;
        }
        return -1;
    }

    // A JSON string; the text must be valid UTF-8 (the caller sees to it).
    bool string(QString &out)
    {
        QByteArrayView utf8;
        if (!unescaped(&utf8)) {
            return false;
        }
        out = internedOrNew(utf8);
        return true;
    }

    // The eight bytes at eight, with the top bit of each byte that ends a
    // run of plain string bytes (a quote, a backslash or a control
    // character) set; bits above the first such byte may be set wrongly.
    static quint64 runEnds(const char *eight)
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

    // A JSON string with its escapes undone, as UTF-8 bytes in out: a view
    // of the text itself when it has none, else of a buffer valid until
    // the next call. Without out the string is only checked.
    bool unescaped(QByteArrayView *out)
    {
        if (!literal("\"")) {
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

    // The roles are a handful of words repeated in every message: they
    // share one string each instead of one copy per message.
    static QString internedOrNew(QByteArrayView utf8)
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

    const char *_at;
    const char *const _end;
    QByteArray _scratch;
};

} // namespace chat_detail

std::string compactJson(const nlohmann::ordered_json &json)
{
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Chat::Chat(QString id, QList<ChatMessagePtr> messages, QString title)
    : id(std::move(id)), title(std::move(title)), lastUpdated(QDateTime::currentDateTimeUtc()),
      _messages(std::move(messages))
{
}

QList<ChatMessagePtr> &Chat::messages()
{
    _readMessages();
    return _messages;
}

const QList<ChatMessagePtr> &Chat::messages() const
{
    _readMessages();
    return _messages;
}

void Chat::forEachMessageText(const std::function<void(QByteArrayView utf8)> &visit) const
{
    forEachMessageTextUntil([&visit](QByteArrayView utf8) {
        visit(utf8);
        return false;
    });
}

void Chat::forEachMessageTextUntil(const std::function<bool(QByteArrayView utf8)> &visit) const
{
    if (!_unreadMessages.isNull()) {
        chat_detail::CompactChatReader::textsOf(QByteArrayView(_unreadMessages).sliced(_unreadMessagesAt), visit);
        return;
    }
    for (const ChatMessagePtr &message : _messages) {
        if (visit(message->markdown().toUtf8())) {
            return;
        }
    }
}

void Chat::_readMessages() const
{
    if (_unreadMessages.isNull()) {
        return;
    }
    _messages = chat_detail::CompactChatReader::messagesOf(QByteArrayView(_unreadMessages).sliced(_unreadMessagesAt));
    _unreadMessages = QByteArray();
    _unreadMessagesAt = 0;
}

nlohmann::ordered_json Chat::toJson() const
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChatMessagePtr &message : messages()) {
        list.push_back(message->toJson());
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = jsonStringFrom(id);
    json["title"] = jsonStringFrom(title);
    json["messages"] = std::move(list);
    return json;
}

QByteArray Chat::compactJsonText() const
{
    QByteArray out;
    writeCompactJson(out);
    return out;
}

void Chat::writeCompactJson(QByteArray &out) const
{
    // Room for the usual case (text that is mostly ASCII) from the start,
    // so that a long conversation is not copied again and again as the
    // text grows.
    qsizetype estimate = 64 + id.size() + title.size();
    for (const ChatMessagePtr &message : messages()) {
        estimate += 32 + message->textLength();
    }
    out.resize(0);
    out.reserve(estimate + estimate / 8);
    out.append("{\"id\":");
    appendJsonString(out, id);
    out.append(",\"title\":");
    appendJsonString(out, title);
    out.append(",\"messages\":[");
    bool first = true;
    for (const ChatMessagePtr &message : messages()) {
        if (!first) {
            out.append(',');
        }
        first = false;
        message->appendCompactJson(out);
    }
    out.append("]}");
}

nlohmann::ordered_json Chat::checkedJson(const nlohmann::ordered_json &json)
{
    if (!json.is_object()) {
        throw std::runtime_error("A chat must be a JSON object");
    }
    const auto id = json.find("id");
    const auto title = json.find("title");
    if (id == json.end() || !id->is_string()) {
        throw std::runtime_error("A chat needs a string \"id\"");
    }
    if (title == json.end() || !title->is_string()) {
        throw std::runtime_error("A chat needs a string \"title\"");
    }
    nlohmann::ordered_json messages = nlohmann::ordered_json::array();
    const auto list = json.find("messages");
    if (list != json.end() && !list->is_null()) {
        if (!list->is_array()) {
            throw std::runtime_error("The \"messages\" of a chat must be an array");
        }
        for (const auto &element : *list) {
            messages.push_back(ChatMessage::checkedJson(element));
        }
    }
    nlohmann::ordered_json checked = nlohmann::ordered_json::object();
    checked["id"] = *id;
    checked["title"] = *title;
    checked["messages"] = std::move(messages);
    return checked;
}

std::shared_ptr<Chat> Chat::fromJson(const nlohmann::ordered_json &json)
{
    const nlohmann::ordered_json checked = checkedJson(json);
    QList<ChatMessagePtr> messages;
    messages.reserve(static_cast<qsizetype>(checked["messages"].size()));
    // Each message form is checked already and has its two members.
    for (const auto &element : checked["messages"]) {
        messages.append(std::make_shared<ChatMessage>(qStringFromJson(element["role"]),
                                                      qStringFromJson(element["markdown"])));
    }
    return std::make_shared<Chat>(qStringFromJson(checked["id"]), std::move(messages),
                                  qStringFromJson(checked["title"]));
}

std::shared_ptr<Chat> Chat::fromJsonText(QByteArray utf8)
{
    // The general parser refuses malformed UTF-8; the direct reader would
    // not notice it.
    if (!utf8.isValidUtf8()) {
        return fromJson(nlohmann::ordered_json::parse(utf8.begin(), utf8.end()));
    }
    return fromValidUtf8JsonText(std::move(utf8));
}

std::shared_ptr<Chat> Chat::fromValidUtf8JsonText(QByteArray utf8)
{
    if (std::shared_ptr<Chat> chat = chat_detail::CompactChatReader::read(utf8)) {
        return chat;
    }
    // Any other form is checked by the general parser and written out in
    // the compact form, which the direct reader then keeps like a file of
    // ours: no message object is made here either.
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(utf8.begin(), utf8.end());
    const std::string compact = compactJson(checkedJson(json));
    QByteArray text(compact.data(), static_cast<qsizetype>(compact.size()));
    if (std::shared_ptr<Chat> chat = chat_detail::CompactChatReader::read(text)) {
        return chat;
    }
    // Not expected: the compact form is what the direct reader reads.
    return fromJson(json);
}

QString Chat::toString() const
{
    return QString::fromStdString(toJson().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
