#pragma once

#include "app/models/chat.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

class ChatHistory;
class ChatMessagesList;
class ConversationFlow;
class PromptField;
class QLabel;
class QStackedLayout;
class SendButton;

// The conversation area of the chat window: the selected conversation's
// messages (or "Enter your question below." when none is selected), a
// divider, and the prompt row in which the user types and sends a question.
//
// Sending hands the typed text to the conversation flow, which records it
// and awaits the reply. The box shows the flow's state: the send button is
// busy while a reply is pending, and the prompt field takes the focus when
// sending starts. A text that held a prompt leaves the field, even when a
// pending reply means nothing is sent.
class ChatBox : public QWidget
{
    Q_OBJECT

public:
    static const QString emptyText;

    ChatBox(ChatHistory &history, ConversationFlow &flow, QWidget *parent = nullptr);

    PromptField *promptField() const { return _promptField; }
    SendButton *sendButton() const { return _sendButton; }
    // The message list while a conversation is shown, else null.
    ChatMessagesList *messagesList() const;

    // What Enter and the send button do; the flow runs on by itself.
    void sendMessage();

    // Marks the words (folded, as a sidebar search gives them) in the shown
    // conversation, whichever it is, until other words are given.
    void setMarkedWords(const QStringList &foldedWords);

protected:
    void changeEvent(QEvent *event) override;

private:
    void _onHistoryChanged();
    void _onSendingChanged(bool sending);
    QWidget *_buildPromptEntry();
    // The divider's and the prompt row's colours, from the palette.
    void _applyColors();

    ChatHistory &_history;
    ConversationFlow &_flow;

    QStackedLayout *_area;
    QLabel *_emptyLabel;
    QPointer<ChatMessagesList> _messagesList;
    QWidget *_divider = nullptr;
    QWidget *_promptRow = nullptr;
    PromptField *_promptField = nullptr;
    SendButton *_sendButton = nullptr;
    bool _applyingColors = false;
    QStringList _markedWords;
};
