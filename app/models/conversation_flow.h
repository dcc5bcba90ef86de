#pragma once

#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QString>

#include <exception>

class ApiService;
class AppSettings;
class ChatHistory;

// Sending a question: it is recorded in the conversation store (as two
// "error" messages with a sign-in reminder while signed out), then, signed
// in, the reply flow runs: a "thinking" placeholder, the service's reply in
// its place (or "Failed to get response."), and for a new conversation a
// title from the service. When the request fails (no connection, a refused
// certificate, an answer that cannot be read) the placeholder becomes an
// "error" message that says what failed, instead of promising an answer
// that will not come. Only one question is in flight: a send while a
// reply is pending sends nothing.
//
// It holds no widget. It lives as long as the page that shows the
// conversations, longer than any one prompt entry, so a reply still lands
// in its conversation when the chat view has gone.
class ConversationFlow : public QObject
{
    Q_OBJECT

public:
    static const QString signInReminder;
    static const QString noResponseText;
    // What the placeholder becomes when the reply flow fails.
    static const QString untrustedCertificateText;
    static const QString noAnswerText;
    static const QString unreadableAnswerText;
    static const QString signedOutText;

    // The notice for a failure of the service call, in words the user can
    // act on: one of the texts above, "Failed to get response." for any
    // other failure.
    static QString failureNotice(std::exception_ptr failure);

    ConversationFlow(ChatHistory &history, AppSettings &settings, ApiService &api, QObject *parent = nullptr);

    // The prompt as it is sent: each line trimmed, empty lines dropped, the
    // rest joined by line breaks; white space inside a line stays.
    static QString normalisePrompt(const QString &text);

    // Sends the text as typed and returns whether it held a prompt: false
    // for a blank text, which stays where it was typed; true when the
    // prompt was taken (and sent, unless a reply is pending), so the place
    // it was typed in is cleared. The flow runs on by itself.
    bool send(const QString &text);

    // A reply is pending: set when a question is sent, cleared when its
    // reply flow has ended.
    bool isSending() const { return _isSending; }

Q_SIGNALS:
    // Also tells the prompt entry when sending starts, to take the focus.
    void sendingChanged(bool sending);

private:
    static QCoro::Task<> _sendMessage(QPointer<ConversationFlow> self, QString prompt);
    static QCoro::Task<> _replyFlow(QPointer<ConversationFlow> self, ChatHistory *history, AppSettings *settings,
                                    ApiService *api, QString chatId, bool isNew);
    static QCoro::Task<> _nameChat(ChatHistory *history, ApiService *api, QString chatId);

    void _setSending(bool sending);

    ChatHistory &_history;
    AppSettings &_settings;
    ApiService &_api;
    bool _isSending = false;
};
