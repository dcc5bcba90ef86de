#pragma once

#include "app/models/chat.h"

#include <QCoro/QCoroTask>
#include <QPointer>
#include <QWidget>

class ApiService;
class AppSettings;
class ChatHistory;
class ChatMessagesList;
class PromptField;
class QLabel;
class QStackedLayout;
class SendButton;

// The conversation area of the chat window: the selected conversation's
// messages (or "Enter your question below." when none is selected), a
// divider, and the prompt row in which the user types and sends a question.
//
// Sending records the question in the store (as two "error" messages with a
// sign-in reminder while signed out), then, signed in, runs the reply flow:
// a "thinking" placeholder, the service's reply in its place (or "Failed to
// get response."), and for a new conversation a title from the service.
// Only one question is in flight: a send while a reply is pending clears the
// field and sends nothing.
class ChatBox : public QWidget
{
    Q_OBJECT

public:
    static const QString emptyText;
    static const QString signInReminder;
    static const QString noResponseText;

    ChatBox(ChatHistory &history, AppSettings &settings, ApiService &api, QWidget *parent = nullptr);

    // The prompt as it is sent: each line trimmed, empty lines dropped, the
    // rest joined by line breaks; white space inside a line stays.
    static QString normalisePrompt(const QString &text);

    bool isSending() const { return _isSending; }
    PromptField *promptField() const { return _promptField; }
    SendButton *sendButton() const { return _sendButton; }
    // The message list while a conversation is shown, else null.
    ChatMessagesList *messagesList() const;

    // What Enter and the send button do; the flow runs on by itself.
    void sendMessage();

Q_SIGNALS:
    void sendingChanged(bool sending);

protected:
    void changeEvent(QEvent *event) override;

private:
    static QCoro::Task<> _sendMessage(QPointer<ChatBox> self);
    static QCoro::Task<> _replyFlow(QPointer<ChatBox> self, ChatHistory *history, AppSettings *settings,
                                    ApiService *api, QString chatId, bool isNew);
    static QCoro::Task<> _nameChat(ChatHistory *history, ApiService *api, QString chatId);

    void _onHistoryChanged();
    void _setSending(bool sending);
    QWidget *_buildPromptEntry();
    // The divider's and the prompt row's colours, from the palette.
    void _applyColors();

    ChatHistory &_history;
    AppSettings &_settings;
    ApiService &_api;
    bool _isSending = false;

    QStackedLayout *_area;
    QLabel *_emptyLabel;
    QPointer<ChatMessagesList> _messagesList;
    QWidget *_divider = nullptr;
    QWidget *_promptRow = nullptr;
    PromptField *_promptField = nullptr;
    SendButton *_sendButton = nullptr;
    bool _applyingColors = false;
};
