#pragma once

#include <QObject>
#include <QString>

#include <nlohmann/json.hpp>

#include <memory>

// One message of a conversation: its role ("user", "model", "thinking",
// "error", or whatever a file holds; the role is never validated) and its
// text. Views watch a message through changed(); the conversation store is
// the only one that changes it. Messages are shared as
// std::shared_ptr<ChatMessage>.
class ChatMessage : public QObject
{
    Q_OBJECT

public:
    // A new message gets a fresh random identifier.
    ChatMessage(QString role, QString markdown, QObject *parent = nullptr);

    QString role() const { return _role; }
    QString markdown() const { return _markdown; }
    // Identifies this object for the views; never written to JSON, so a
    // message read back gets a new one.
    QString id() const { return _id; }

    // Both setters store a different value and then emit changed(); an equal
    // value changes nothing and notifies nobody.
    void setRole(const QString &role);
    void setMarkdown(const QString &markdown);

    // {"role": ..., "markdown": ...}, in this order.
    nlohmann::ordered_json toJson() const;
    // Reads a message form; "role" and "markdown" must both be strings, or
    // std::runtime_error is thrown.
    static std::shared_ptr<ChatMessage> fromJson(const nlohmann::ordered_json &json);

    // "[role] markdown", for log lines.
    QString toString() const;

Q_SIGNALS:
    void changed();

private:
    QString _role;
    QString _markdown;
    const QString _id;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

// Converts JSON string contents to and from QString. JSON text of ours is
// always UTF-8; malformed sequences read from outside become U+FFFD.
QString qStringFromJson(const nlohmann::ordered_json &value);
std::string jsonStringFrom(const QString &text);
