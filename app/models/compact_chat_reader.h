#pragma once

#include "app/models/chat.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QList>
#include <QString>

#include <functional>
#include <memory>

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
    static std::shared_ptr<Chat> read(QByteArray &text);

    // The messages that read() left unread: the list from just after its
    // opening "[".
    static QList<ChatMessagePtr> messagesOf(QByteArrayView list);

    // The texts of the messages that read() left unread, in order, until
    // visit returns true.
    static void textsOf(QByteArrayView list, const std::function<bool(QByteArrayView)> &visit);

private:
    // The messages after the opening "[" of the list, through its closing
    // "]". Into out when given, else only checked.
    bool _messageList(QList<ChatMessagePtr> *out);

    template<qsizetype N>
    bool _literal(const char (&text)[N]);

    // A JSON string; the text must be valid UTF-8 (the caller sees to it).
    bool _string(QString &out);

    // A JSON string with its escapes undone, as UTF-8 bytes in out: a view
    // of the text itself when it has none, else of a buffer valid until
    // the next call. Without out the string is only checked.
    bool _unescaped(QByteArrayView *out);

    const char *_at;
    const char *const _end;
    QByteArray _scratch;
};

} // namespace chat_detail
