#include "app/models/chat.h"

#include "app/models/compact_chat_reader.h"

#include <libdeflate.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace {

// Packing favours speed: the fastest level already makes conversation text
// two to three times smaller, and each look at a packed text unpacks it.
constexpr int packLevel = 1;

struct CompressorFree
{
    void operator()(libdeflate_compressor *compressor) const { libdeflate_free_compressor(compressor); }
};
struct DecompressorFree
{
    void operator()(libdeflate_decompressor *decompressor) const { libdeflate_free_decompressor(decompressor); }
};

// One of each per thread: any thread may look at a conversation it holds.
libdeflate_compressor *threadCompressor()
{
    thread_local std::unique_ptr<libdeflate_compressor, CompressorFree> compressor(
        libdeflate_alloc_compressor(packLevel));
    return compressor.get();
}

libdeflate_decompressor *threadDecompressor()
{
    thread_local std::unique_ptr<libdeflate_decompressor, DecompressorFree> decompressor(
        libdeflate_alloc_decompressor());
    return decompressor.get();
}

} // namespace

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
        const QByteArray text = _unreadText();
        chat_detail::CompactChatReader::textsOf(QByteArrayView(text).sliced(_unreadMessagesAt), visit);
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
    const QByteArray text = _unreadText();
    _messages = chat_detail::CompactChatReader::messagesOf(QByteArrayView(text).sliced(_unreadMessagesAt));
    _unreadMessages = QByteArray();
    _unreadMessagesAt = 0;
    _unreadPackedSize = 0;
}

void Chat::packText()
{
    if (_unreadMessages.isNull() || isTextPacked() || _unreadMessages.isEmpty()) {
        return;
    }
    libdeflate_compressor *const compressor = threadCompressor();
    if (!compressor) {
        return;
    }
    QByteArray packed(qsizetype(libdeflate_deflate_compress_bound(compressor, size_t(_unreadMessages.size()))),
                      Qt::Uninitialized);
    const size_t size = libdeflate_deflate_compress(compressor, _unreadMessages.constData(),
                                                    size_t(_unreadMessages.size()), packed.data(),
                                                    size_t(packed.size()));
    // Text that does not shrink stays as it is.
    if (size == 0 || qsizetype(size) >= _unreadMessages.size()) {
        return;
    }
    // A copy of exactly its size: resizing down would keep the room.
    _unreadPackedSize = _unreadMessages.size();
    _unreadMessages = QByteArray(packed.constData(), qsizetype(size));
}

QByteArray Chat::_unreadText() const
{
    if (!isTextPacked()) {
        return _unreadMessages;
    }
    QByteArray text(_unreadPackedSize, Qt::Uninitialized);
    size_t size = 0;
    const libdeflate_result result =
        libdeflate_deflate_decompress(threadDecompressor(), _unreadMessages.constData(), size_t(_unreadMessages.size()),
                                      text.data(), size_t(text.size()), &size);
    // Packed here from checked text: anything else is memory gone bad.
    if (result != LIBDEFLATE_SUCCESS || qsizetype(size) != _unreadPackedSize) {
        qFatal("A conversation's packed text cannot be unpacked");
    }
    return text;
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
