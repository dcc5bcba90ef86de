#include "app/components/chat_box.h"

#include "app/components/chat_colors.h"
#include "app/components/chat_messages_list.h"
#include "app/components/prompt_field.h"
#include "app/components/send_button.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QStackedLayout>
#include <QVBoxLayout>

const QString ChatBox::emptyText = QStringLiteral("Enter your question below.");

ChatBox::ChatBox(ChatHistory &history, ConversationFlow &flow, QWidget *parent)
    : QWidget(parent), _history(history), _flow(flow)
{
    setObjectName(QStringLiteral("chatBox"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    auto *area = new QWidget(this);
    _area = new QStackedLayout(area);
    auto *emptyPage = new QWidget(area);
    auto *emptyLayout = new QVBoxLayout(emptyPage);
    _emptyLabel = new QLabel(emptyText, emptyPage);
    _emptyLabel->setObjectName(QStringLiteral("emptyChatText"));
    emptyLayout->addWidget(_emptyLabel, 0, Qt::AlignTop | Qt::AlignHCenter);
    _area->addWidget(emptyPage);
    layout->addWidget(area, 1);

    _divider = new QFrame(this);
    _divider->setObjectName(QStringLiteral("promptDivider"));
    _divider->setFixedHeight(1);
    _divider->setAutoFillBackground(true);
    layout->addWidget(_divider);

    layout->addWidget(_buildPromptEntry());
    _applyColors();

    connect(&_history, &ChatHistory::changed, this, &ChatBox::_onHistoryChanged);
    _onHistoryChanged();
    // A reply may still be pending from an earlier box.
    _sendButton->setBusy(_flow.isSending());
    connect(&_flow, &ConversationFlow::sendingChanged, this, &ChatBox::_onSendingChanged);
}

QWidget *ChatBox::_buildPromptEntry()
{
    auto *row = new QWidget(this);
    _promptRow = row;
    row->setObjectName(QStringLiteral("promptRow"));
    row->setAutoFillBackground(true);

    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(8, 0, 8, 0);
    layout->setSpacing(0);

    _promptField = new PromptField(row);
    layout->addWidget(_promptField, 1, Qt::AlignVCenter);

    _sendButton = new SendButton(row);
    layout->addWidget(_sendButton, 0, Qt::AlignVCenter);

    connect(_promptField, &PromptField::sendRequested, this, &ChatBox::sendMessage);
    connect(_sendButton, &SendButton::clicked, this, &ChatBox::sendMessage);
    return row;
}

void ChatBox::_applyColors()
{
    if (_applyingColors || !_divider || !_promptRow) {
        return;
    }
    // Only the children's palettes are set here, so this box's own palette
    // is the one around it.
    _applyingColors = true;
    const ChatColors colors = ChatColors::of(this);
    QPalette dividerColors = _divider->palette();
    dividerColors.setColor(QPalette::Window, palette().color(QPalette::Mid));
    _divider->setPalette(dividerColors);
    QPalette rowColors = _promptRow->palette();
    rowColors.setColor(QPalette::Window, colors.tertiaryContainer);
    _promptRow->setPalette(rowColors);
    _promptField->setTextColor(colors.onTertiaryContainer);
    _sendButton->setColor(colors.onTertiaryContainer);
    _applyingColors = false;
}

void ChatBox::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange) {
        _applyColors();
    }
    QWidget::changeEvent(event);
}

ChatMessagesList *ChatBox::messagesList() const
{
    return _messagesList;
}

void ChatBox::sendMessage()
{
    if (_flow.send(_promptField->toPlainText())) {
        _promptField->clear();
    }
}

void ChatBox::setMarkedWords(const QStringList &foldedWords)
{
    _markedWords = foldedWords;
    if (_messagesList) {
        _messagesList->setMarkedWords(_markedWords);
    }
}

void ChatBox::_onHistoryChanged()
{
    const ChatPtr chat = _history.currentChat();
    if (!chat) {
        if (_messagesList) {
            delete _messagesList;
        }
        _area->setCurrentIndex(0);
        return;
    }
    if (!_messagesList) {
        _messagesList = new ChatMessagesList(chat, _area->parentWidget());
        _messagesList->setObjectName(QStringLiteral("chatMessagesList"));
        _messagesList->setMarkedWords(_markedWords);
        _area->addWidget(_messagesList);
    } else {
        _messagesList->setChat(chat);
    }
    _area->setCurrentWidget(_messagesList);
}

void ChatBox::_onSendingChanged(bool sending)
{
    _sendButton->setBusy(sending);
    if (sending) {
        _promptField->setFocus(Qt::OtherFocusReason);
    }
}
