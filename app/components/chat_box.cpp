#include "app/components/chat_box.h"

#include "app/components/chat_colors.h"
#include "app/components/chat_messages_list.h"
#include "app/components/prompt_field.h"
#include "app/components/send_button.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "utils/app_logger.h"
#include "utils/async.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QRegularExpression>
#include <QStackedLayout>
#include <QVBoxLayout>

#include <exception>

const QString ChatBox::emptyText = QStringLiteral("Enter your question below.");
const QString ChatBox::signInReminder =
    QStringLiteral("I want to help, but first you must sign in. Click the avatar above \u2B06.");
const QString ChatBox::noResponseText = QStringLiteral("Failed to get response.");

namespace {

QString failureText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

std::optional<QList<ChatMessagePtr>> currentMessages(const ChatHistory &history)
{
    if (const ChatPtr chat = history.currentChat()) {
        return chat->messages();
    }
    return std::nullopt;
}

} // namespace

ChatBox::ChatBox(ChatHistory &history, AppSettings &settings, ApiService &api, QWidget *parent)
    : QWidget(parent), _history(history), _settings(settings), _api(api)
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
    QPalette dividerColours = _divider->palette();
    dividerColours.setColor(QPalette::Window, palette().color(QPalette::Mid));
    _divider->setPalette(dividerColours);
    QPalette rowColours = _promptRow->palette();
    rowColours.setColor(QPalette::Window, colors.tertiaryContainer);
    _promptRow->setPalette(rowColours);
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

QString ChatBox::normalisePrompt(const QString &text)
{
    QStringList lines;
    for (const QString &line : text.split(QLatin1Char('\n'))) {
        const QString trimmed = line.trimmed();
        if (!trimmed.isEmpty()) {
            lines.append(trimmed);
        }
    }
    return lines.join(QLatin1Char('\n'));
}

void ChatBox::sendMessage()
{
    launchDetached(_sendMessage(QPointer<ChatBox>(this)), QStringLiteral("_sendMessage"));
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
        _area->addWidget(_messagesList);
    } else {
        _messagesList->setChat(chat);
    }
    _area->setCurrentWidget(_messagesList);
}

void ChatBox::_setSending(bool sending)
{
    if (sending == _isSending) {
        return;
    }
    _isSending = sending;
    _sendButton->setBusy(sending);
    Q_EMIT sendingChanged(sending);
}

QCoro::Task<> ChatBox::_sendMessage(QPointer<ChatBox> self)
{
    if (!self) {
        co_return;
    }
    ChatHistory *history = &self->_history;
    AppSettings *settings = &self->_settings;
    ApiService *api = &self->_api;

    const QString prompt = normalisePrompt(self->_promptField->toPlainText());
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    if (QString(prompt).replace(whiteSpace, QStringLiteral(" ")).isEmpty()) {
        co_return;
    }
    auto userMessage = std::make_shared<ChatMessage>(QStringLiteral("user"), prompt);
    self->_promptField->clear();
    if (self->_isSending) {
        co_return;
    }

    if (!settings->isSignedIn()) {
        QCoro::Task<bool> recordingPrompt =
            history->recordMessage(std::make_shared<ChatMessage>(QStringLiteral("error"), prompt));
        co_await std::move(recordingPrompt);
        QCoro::Task<bool> recordingReminder =
            history->recordMessage(std::make_shared<ChatMessage>(QStringLiteral("error"), signInReminder));
        co_await std::move(recordingReminder);
        co_return;
    }

    self->_setSending(true);
    self->_promptField->setFocus(Qt::OtherFocusReason);
    bool isNew = false;
    try {
        QCoro::Task<bool> recording = history->recordMessage(userMessage);
        isNew = co_await std::move(recording);
    } catch (...) {
        // Without its question there is no reply to wait for.
        if (self) {
            self->_setSending(false);
        }
        throw;
    }
    const QString chatId = history->currentChatId();
    launchDetached(_replyFlow(self, history, settings, api, chatId, isNew), QStringLiteral("_replyFlow"));
}

QCoro::Task<> ChatBox::_replyFlow(QPointer<ChatBox> self, ChatHistory *history, AppSettings *settings,
                                  ApiService *api, QString chatId, bool isNew)
{
    // The flow goes on when the chat box is gone: the reply still belongs in
    // the conversation. Only the button's state needs the box.
    std::exception_ptr failure;
    try {
        QCoro::Task<> placing = history->addThinkingPlaceholder(chatId);
        co_await std::move(placing);
        QCoro::Task<std::optional<QString>> generating =
            api->callGenerate(currentMessages(*history), settings->hasRealtimeInfo());
        const std::optional<QString> reply = co_await std::move(generating);
        auto message = reply ? std::make_shared<ChatMessage>(QStringLiteral("model"), *reply)
                             : std::make_shared<ChatMessage>(QStringLiteral("error"), noResponseText);
        QCoro::Task<> replacing = history->replaceThinking(chatId, message);
        co_await std::move(replacing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        alog.e(QStringLiteral("ERROR: could not callGenerate() due to: ") + failureText(failure));
    }

    if (self) {
        self->_setSending(false);
    }
    if (isNew) {
        launchDetached(_nameChat(history, api, chatId), QStringLiteral("callNameChat"));
    }
}

QCoro::Task<> ChatBox::_nameChat(ChatHistory *history, ApiService *api, QString chatId)
{
    QCoro::Task<std::optional<QString>> naming = api->callNameChat(currentMessages(*history));
    const std::optional<QString> title = co_await std::move(naming);
    alog.i(QStringLiteral("new chat title: ") + title.value_or(QStringLiteral("null")));
    if (title) {
        launchDetached(history->setTitle(chatId, *title), QStringLiteral("setTitle"));
    }
}
