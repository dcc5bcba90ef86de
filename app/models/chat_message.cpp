#include "app/models/chat_message.h"

#include "host/crypto/secure_random.h"

#include <cstring>
#include <stdexcept>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// What a character below U+0080 becomes in a JSON string: 0 for itself,
// else the letter of its short escape, or 'u' for \u00xx.
constexpr char escapeOf(unsigned c)
{
    switch (c) {
    case '"':
        return '"';
    case '\\':
        return '\\';
    case '\b':
        return 'b';
    case '\f':
        return 'f';
    case '\n':
        return 'n';
    case '\r':
        return 'r';
    case '\t':
        return 't';
    default:
        return c < 0x20 ? 'u' : 0;
    }
}

struct EscapeTable
{
    char of[128];
    constexpr EscapeTable() : of{}
    {
        for (unsigned c = 0; c < 128; ++c) {
            of[c] = escapeOf(c);
        }
    }
};
constexpr EscapeTable escapes;

// Writes the escape of an ASCII character that needs one; gives the end.
char *writeEscape(char *to, unsigned c)
{
    const char letter = escapes.of[c];
    *to++ = '\\';
    *to++ = letter;
    if (letter == 'u') {
        static constexpr char hex[] = "0123456789abcdef";
        *to++ = '0';
        *to++ = '0';
        *to++ = hex[c >> 4];
        *to++ = hex[c & 15];
    }
    return to;
}

// Text is written in blocks, each with room for its worst case (six bytes
// for one UTF-16 unit, \u00xx), so a long message never needs room for
// six times its length at once.
constexpr qsizetype blockUnits = 4096;

} // namespace

QString qStringFromJson(const nlohmann::ordered_json &value)
{
    const auto &text = value.get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string jsonStringFrom(const QString &text)
{
    return text.toStdString();
}

ChatMessage::ChatMessage(QString role, QString markdown, QObject *parent)
    : QObject(parent), _role(std::move(role)), _markdown(std::move(markdown))
{
}

ChatMessage::ChatMessage(QString role, Utf8Text markdown)
    : _role(std::move(role)), _markdownUtf8(std::move(markdown.bytes)), _converted(false)
{
}

std::shared_ptr<ChatMessage> ChatMessage::fromUtf8(QString role, QByteArray markdown)
{
    return std::make_shared<ChatMessage>(std::move(role), Utf8Text{std::move(markdown)});
}

QString ChatMessage::markdown() const
{
    if (!_converted) {
        _markdown = QString::fromUtf8(_markdownUtf8);
        _markdownUtf8 = QByteArray();
        _converted = true;
    }
    return _markdown;
}

ChatMessage::TextExtent ChatMessage::textExtent() const
{
    TextExtent extent;
    if (_converted) {
        extent.length = _markdown.size();
        extent.lineBreaks = _markdown.count(QLatin1Char('\n'));
        return extent;
    }
    // Valid UTF-8: every byte but a continuation byte (10xxxxxx) starts a
    // code point, and a lead byte of four (11110xxx) needs two UTF-16
    // units. Eight bytes at a time: each test leaves 1 in the bytes it
    // holds for, which are summed per byte for up to 255 words and then
    // added up.
    constexpr quint64 highs = 0x8080808080808080ull;
    constexpr quint64 lows = 0x7F7F7F7F7F7F7F7Full;
    const auto sumOfBytes = [](quint64 counts) {
        const quint64 pairs = (counts & 0x00FF00FF00FF00FFull) + ((counts >> 8) & 0x00FF00FF00FF00FFull);
        return qsizetype((pairs * 0x0001000100010001ull) >> 48);
    };
    const auto *bytes = reinterpret_cast<const unsigned char *>(_markdownUtf8.constData());
    const qsizetype size = _markdownUtf8.size();
    qsizetype continuations = 0;
    qsizetype fourByteLeads = 0;
    qsizetype breaks = 0;
    qsizetype i = 0;
    while (size - i >= 8) {
        quint64 inContinuations = 0;
        quint64 inLeads = 0;
        quint64 inBreaks = 0;
        for (int word = 0; word < 255 && size - i >= 8; ++word, i += 8) {
            quint64 v;
            std::memcpy(&v, bytes + i, sizeof v);
            inContinuations += (v & ~(v << 1) & highs) >> 7;
            inLeads += (v & (v << 1) & (v << 2) & (v << 3) & highs) >> 7;
            // The bytes of v ^ "\n\n..." that are zero, exactly.
            const quint64 x = v ^ 0x0A0A0A0A0A0A0A0Aull;
            inBreaks += (~(((x & lows) + lows) | x | lows)) >> 7;
        }
        continuations += sumOfBytes(inContinuations);
        fourByteLeads += sumOfBytes(inLeads);
        breaks += sumOfBytes(inBreaks);
    }
    for (; i < size; ++i) {
        const unsigned char b = bytes[i];
        continuations += qsizetype((b & 0xC0) == 0x80);
        fourByteLeads += qsizetype(b >= 0xF0);
        breaks += qsizetype(b == '\n');
    }
    const qsizetype units = size - continuations + fourByteLeads;
    extent.length = units;
    extent.lineBreaks = breaks;
    return extent;
}

QString ChatMessage::id() const
{
    if (_id.isEmpty()) {
        _id = randomUuidV4();
    }
    return _id;
}

void ChatMessage::setRole(const QString &role)
{
    if (role == _role) {
        return;
    }
    _role = role;
    Q_EMIT changed();
}

void ChatMessage::setMarkdown(const QString &markdown)
{
    if (markdown == this->markdown()) {
        return;
    }
    _markdown = markdown;
    Q_EMIT changed();
}

nlohmann::ordered_json ChatMessage::toJson() const
{
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["role"] = jsonStringFrom(_role);
    // Text kept as it was read is valid UTF-8 already.
    json["markdown"] = _converted ? jsonStringFrom(_markdown)
                                  : std::string(_markdownUtf8.constData(), size_t(_markdownUtf8.size()));
    return json;
}

void appendJsonString(QByteArray &out, QStringView text)
{
    out.append('"');
    const char16_t *at = text.utf16();
    const char16_t *const end = at + text.size();
    while (at < end) {
        const char16_t *blockEnd = end - at > blockUnits ? at + blockUnits : end;
        // A pair of surrogates stays in one block.
        if (blockEnd < end && QChar::isHighSurrogate(blockEnd[-1])) {
            --blockEnd;
        }
        const qsizetype start = out.size();
        out.resize(start + 6 * (blockEnd - at));
        char *to = out.data() + start;
        for (; at < blockEnd; ++at) {
#if defined(__SSE2__)
            // Eight characters at a time while they are ASCII and need no
            // escape: most of a conversation's text.
            while (blockEnd - at >= 8) {
                const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
                const __m128i ascii = _mm_cmpeq_epi16(_mm_and_si128(units, _mm_set1_epi16(-0x80)), _mm_setzero_si128());
                const __m128i special = _mm_or_si128(
                    _mm_cmplt_epi16(units, _mm_set1_epi16(0x20)),
                    _mm_or_si128(_mm_cmpeq_epi16(units, _mm_set1_epi16('"')),
                                 _mm_cmpeq_epi16(units, _mm_set1_epi16('\\'))));
                if (_mm_movemask_epi8(_mm_andnot_si128(special, ascii)) != 0xFFFF) {
                    break;
                }
                _mm_storel_epi64(reinterpret_cast<__m128i *>(to), _mm_packus_epi16(units, units));
                to += 8;
                at += 8;
            }
            if (at == blockEnd) {
                break;
            }
#endif
            const char16_t c = *at;
            if (c < 0x80) {
                if (escapes.of[c]) {
                    to = writeEscape(to, c);
                } else {
                    *to++ = static_cast<char>(c);
                }
            } else if (c < 0x800) {
                *to++ = static_cast<char>(0xC0 | (c >> 6));
                *to++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (!QChar::isSurrogate(c)) {
                *to++ = static_cast<char>(0xE0 | (c >> 12));
                *to++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (c & 0x3F));
            } else if (QChar::isHighSurrogate(c) && at + 1 < blockEnd && QChar::isLowSurrogate(at[1])) {
                const char32_t code = QChar::surrogateToUcs4(c, at[1]);
                ++at;
                *to++ = static_cast<char>(0xF0 | (code >> 18));
                *to++ = static_cast<char>(0x80 | ((code >> 12) & 0x3F));
                *to++ = static_cast<char>(0x80 | ((code >> 6) & 0x3F));
                *to++ = static_cast<char>(0x80 | (code & 0x3F));
            } else {
                // A surrogate without its partner becomes what the UTF-8
                // conversion of a QString makes of it.
                const QByteArray replaced = QStringView(at, 1).toUtf8();
                std::memcpy(to, replaced.constData(), size_t(replaced.size()));
                to += replaced.size();
            }
        }
        out.truncate(to - out.constData());
    }
    out.append('"');
}

void appendJsonUtf8String(QByteArray &out, QByteArrayView validUtf8)
{
    out.append('"');
    const auto *at = reinterpret_cast<const unsigned char *>(validUtf8.data());
    const auto *const end = at + validUtf8.size();
    while (at < end) {
        // The longest run that needs no escape goes in as it is.
        const auto *run = at;
        while (run < end && (*run >= 0x80 || !escapes.of[*run])) {
            ++run;
        }
        out.append(reinterpret_cast<const char *>(at), run - at);
        if (run < end) {
            char escaped[6];
            out.append(escaped, writeEscape(escaped, *run) - escaped);
            ++run;
        }
        at = run;
    }
    out.append('"');
}

void ChatMessage::appendCompactJson(QByteArray &out) const
{
    out.append("{\"role\":");
    appendJsonString(out, _role);
    out.append(",\"markdown\":");
    if (_converted) {
        appendJsonString(out, _markdown);
    } else {
        appendJsonUtf8String(out, _markdownUtf8);
    }
    out.append('}');
}

nlohmann::ordered_json ChatMessage::checkedJson(const nlohmann::ordered_json &json)
{
    if (!json.is_object()) {
        throw std::runtime_error("A chat message must be a JSON object");
    }
    const auto role = json.find("role");
    const auto markdown = json.find("markdown");
    if (role == json.end() || !role->is_string()) {
        throw std::runtime_error("A chat message needs a string \"role\"");
    }
    if (markdown == json.end() || !markdown->is_string()) {
        throw std::runtime_error("A chat message needs a string \"markdown\"");
    }
    nlohmann::ordered_json checked = nlohmann::ordered_json::object();
    checked["role"] = *role;
    checked["markdown"] = *markdown;
    return checked;
}

std::shared_ptr<ChatMessage> ChatMessage::fromJson(const nlohmann::ordered_json &json)
{
    const nlohmann::ordered_json checked = checkedJson(json);
    return std::make_shared<ChatMessage>(qStringFromJson(checked["role"]), qStringFromJson(checked["markdown"]));
}

QString ChatMessage::toString() const
{
    return QStringLiteral("[") + _role + QStringLiteral("] ") + markdown();
}
