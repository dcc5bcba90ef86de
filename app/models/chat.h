#pragma once

#include "app/models/chat_message.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>

// One conversation. Owned by the conversation store and shared with the
// views as std::shared_ptr<Chat>; only the store changes its fields.
class Chat
{
public:
    // lastUpdated is the current local time.
    Chat(QString id, QList<ChatMessagePtr> messages, QString title);

    QString id;
    QString title;
    // Oldest first; grows in place.
    QList<ChatMessagePtr> messages;
    // The time of the last recorded message, or the file's last-modified
    // time after loading. Not part of the JSON form.
    QDateTime lastUpdated;

    // {"id": ..., "title": ..., "messages": [...]}, in this order.
    nlohmann::ordered_json toJson() const;
    // Reads a conversation form: "id" and "title" must be strings;
    // "messages" may be absent or null (no messages), otherwise an array of
    // message forms. Other members are ignored. Throws std::runtime_error.
    static std::shared_ptr<Chat> fromJson(const nlohmann::ordered_json &json);
    // Reads a conversation from its JSON text (UTF-8): the same result as
    // decoding the text and fromJson, and the same failures. The compact
    // form this program writes is read directly, without building a JSON
    // document first; any other text takes the general way.
    static std::shared_ptr<Chat> fromJsonText(QByteArrayView utf8);

    // The JSON form, indented by two spaces per level, for log lines.
    QString toString() const;
};

using ChatPtr = std::shared_ptr<Chat>;

// The compact text of a JSON value as this program writes its files: no
// white space between tokens, non-ASCII characters unescaped (UTF-8), and
// invalid UTF-8 replaced rather than refused.
std::string compactJson(const nlohmann::ordered_json &json);
