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

private:
    struct Utf8Text
    {
        QByteArray bytes;
    };

public:
    // A new message gets a fresh random identifier.
    ChatMessage(QString role, QString markdown, QObject *parent = nullptr);
    // A message whose text is given as valid UTF-8, as a file holds it. The
    // text is converted when it is first asked for: a load brings tens of
    // thousands of messages, of which a run shows a few.
    static std::shared_ptr<ChatMessage> fromUtf8(QString role, QByteArray markdown);
    ChatMessage(QString role, Utf8Text markdown);

    QString role() const { return _role; }
    QString markdown() const;

    // The text's length in UTF-16 units (as markdown().size()) and how many
    // line breaks it holds, without converting a text still held as UTF-8:
    // what a view needs to guess the height of a message it does not show.
    struct TextExtent
    {
        qsizetype length = 0;
        qsizetype lineBreaks = 0;
    };
    TextExtent textExtent() const;
    // Identifies this object for the views: a random UUID, the same for the
    // life of the object. Never written to JSON, so a message read back gets
    // a new one. It is drawn when first asked for, which no one can tell
    // from drawing it at construction.
    QString id() const;

    // Both setters store a different value and then emit changed(); an equal
    // value changes nothing and notifies nobody.
    void setRole(const QString &role);
    void setMarkdown(const QString &markdown);

    // {"role": ..., "markdown": ...}, in this order.
    nlohmann::ordered_json toJson() const;
    // The length of role and text in UTF-16 units or UTF-8 bytes, whichever
    // the message holds: about the length of its JSON form.
    qsizetype textLength() const { return _role.size() + (_converted ? _markdown.size() : _markdownUtf8.size()); }
    // Appends compactJson(toJson()), written directly.
    void appendCompactJson(QByteArray &out) const;
    // Reads a message form; "role" and "markdown" must both be strings, or
    // std::runtime_error is thrown.
    static std::shared_ptr<ChatMessage> fromJson(const nlohmann::ordered_json &json);
    // Checks a message form as fromJson does and gives it with only its two
    // members, in the order toJson writes them.
    static nlohmann::ordered_json checkedJson(const nlohmann::ordered_json &json);

    // "[role] markdown", for log lines.
    QString toString() const;

Q_SIGNALS:
    void changed();

private:
    QString _role;
    mutable QString _markdown;
    // The text as UTF-8 while it has not been converted (_converted false).
    mutable QByteArray _markdownUtf8;
    mutable bool _converted = true;
    mutable QString _id;
};

using ChatMessagePtr = std::shared_ptr<ChatMessage>;

// The roles this program gives its messages. A message read from a file
// may hold any other text as its role.
namespace MessageRole {
// The user's question.
inline const QString user = QStringLiteral("user");
// The service's reply.
inline const QString model = QStringLiteral("model");
// The placeholder that stands in for a reply while it is awaited.
inline const QString thinking = QStringLiteral("thinking");
// A local notice; like "thinking", never sent to the service.
inline const QString error = QStringLiteral("error");
} // namespace MessageRole

// Converts JSON string contents to and from QString. JSON text of ours is
// always UTF-8; malformed sequences read from outside become U+FFFD.
QString qStringFromJson(const nlohmann::ordered_json &value);
std::string jsonStringFrom(const QString &text);

// Append the text as a JSON string, quoted and escaped exactly as
// compactJson writes the string jsonStringFrom gives for it: quote and
// backslash escaped, the control characters below U+0020 as \b \f \n \r
// \t or \u00xx, every other character as UTF-8.
void appendJsonString(QByteArray &out, QStringView text);
// The same for a text that is valid UTF-8 already.
void appendJsonUtf8String(QByteArray &out, QByteArrayView validUtf8);
