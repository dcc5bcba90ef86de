#pragma once

#include "app/models/chat_message.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>

namespace chat_detail {
class CompactChatReader;
}

// One conversation. Owned by the conversation store and shared with the
// views as std::shared_ptr<Chat>; only the store changes its fields.
class Chat
{
public:
    // lastUpdated is the current time.
    Chat(QString id, QList<ChatMessagePtr> messages, QString title);

    QString id;
    QString title;
    // Oldest first; grows in place. A conversation read from a file makes
    // its message objects when they are first asked for: a start-up loads
    // every stored conversation, of which a run opens a few.
    QList<ChatMessagePtr> &messages();
    const QList<ChatMessagePtr> &messages() const;
    // Calls visit with the text of each message as UTF-8, oldest first
    // (the view is valid during the call only). Messages not read yet are
    // read for this without making their objects, so searching every
    // conversation does not make every message.
    void forEachMessageText(const std::function<void(QByteArrayView utf8)> &visit) const;
    // The same, ending after the first call of visit that returns true.
    void forEachMessageTextUntil(const std::function<bool(QByteArrayView utf8)> &visit) const;
    // The time of the last recorded message, or the file's last-modified
    // time after loading. Not part of the JSON form.
    QDateTime lastUpdated;

    // {"id": ..., "title": ..., "messages": [...]}, in this order.
    nlohmann::ordered_json toJson() const;
    // compactJson(toJson()), written directly without a JSON document: the
    // text a conversation file holds.
    QByteArray compactJsonText() const;
    // The same text into `out` (its previous content dropped), whose memory
    // is reused when large enough.
    void writeCompactJson(QByteArray &out) const;
    // Reads a conversation form: "id" and "title" must be strings;
    // "messages" may be absent or null (no messages), otherwise an array of
    // message forms. Other members are ignored. Throws std::runtime_error.
    static std::shared_ptr<Chat> fromJson(const nlohmann::ordered_json &json);
    // Checks a conversation form as fromJson does and gives it with only
    // the members read from it, in the order toJson writes them.
    static nlohmann::ordered_json checkedJson(const nlohmann::ordered_json &json);
    // Reads a conversation from its JSON text (UTF-8): the same result as
    // decoding the text and fromJson, and the same failures. The compact
    // form this program writes is read directly, without building a JSON
    // document first; any other text takes the general way and is kept in
    // the compact form. The text is kept (a copy, unless it is handed over
    // with std::move) and the message objects are made when the messages
    // are first asked for, on the thread that asks: reading makes no
    // QObject, so it may run on any thread.
    static std::shared_ptr<Chat> fromJsonText(QByteArray utf8);
    // As fromJsonText, for a text already known to be valid UTF-8.
    static std::shared_ptr<Chat> fromValidUtf8JsonText(QByteArray utf8);

    // The JSON form, indented by two spaces per level, for log lines.
    QString toString() const;

    // Keeps the text of the messages not read yet compressed from now on
    // (a conversation's text shrinks to a third to a twentieth): it is
    // unpacked for each look at it, and for good when the messages are
    // read. Does nothing when the messages are read already, or packed.
    void packText();
    bool isTextPacked() const { return _unreadPackedSize > 0; }
    // What the kept text of the messages not read yet takes, in bytes.
    qsizetype keptTextBytes() const { return _unreadMessages.capacity(); }

private:
    friend class chat_detail::CompactChatReader;

    // Makes the message objects from _unreadMessages, if it holds any.
    void _readMessages() const;

    mutable QList<ChatMessagePtr> _messages;
    // The compact JSON text of a file whose messages are not read yet,
    // already checked to be readable, and where their list starts in it.
    // Null once they are read, or when there were none to defer.
    mutable QByteArray _unreadMessages;
    mutable qsizetype _unreadMessagesAt = 0;
    // When _unreadMessages is packed: the size of the text it stands for
    // (0 while it is the text itself).
    mutable qsizetype _unreadPackedSize = 0;
    // The text of the messages not read yet, unpacked when it is packed.
    QByteArray _unreadText() const;
};

using ChatPtr = std::shared_ptr<Chat>;

// The compact text of a JSON value as this program writes its files: no
// white space between tokens, non-ASCII characters unescaped (UTF-8), and
// invalid UTF-8 replaced rather than refused.
std::string compactJson(const nlohmann::ordered_json &json);
