#include "app/models/chat_message.h"

#include "host/crypto/secure_random.h"

#include <cstring>
#include <stdexcept>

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
