#include "app/models/chat.h"

#include <stdexcept>

std::string compactJson(const nlohmann::ordered_json &json)
{
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Chat::Chat(QString id, QList<ChatMessagePtr> messages, QString title)
    : id(std::move(id)), title(std::move(title)), messages(std::move(messages)),
      lastUpdated(QDateTime::currentDateTime())
{
}

nlohmann::ordered_json Chat::toJson() const
{
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const ChatMessagePtr &message : messages) {
        list.push_back(message->toJson());
    }
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["id"] = jsonStringFrom(id);
    json["title"] = jsonStringFrom(title);
    json["messages"] = std::move(list);
    return json;
}

std::shared_ptr<Chat> Chat::fromJson(const nlohmann::ordered_json &json)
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
    QList<ChatMessagePtr> messages;
    const auto list = json.find("messages");
    if (list != json.end() && !list->is_null()) {
        if (!list->is_array()) {
            throw std::runtime_error("The \"messages\" of a chat must be an array");
        }
        messages.reserve(static_cast<qsizetype>(list->size()));
        for (const auto &element : *list) {
            messages.append(ChatMessage::fromJson(element));
        }
    }
    return std::make_shared<Chat>(qStringFromJson(*id), std::move(messages), qStringFromJson(*title));
}

QString Chat::toString() const
{
    return QString::fromStdString(toJson().dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}
