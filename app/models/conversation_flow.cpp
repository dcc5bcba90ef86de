#include "app/models/conversation_flow.h"

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/service_answer.h"
#include "host/network/http_session.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/exception_text.h"

#include <QRegularExpression>

#include <exception>

const QString ConversationFlow::signInReminder =
    QStringLiteral("I want to help, but first you must sign in. Click the avatar above \u2B06.");
const QString ConversationFlow::noResponseText = QStringLiteral("Failed to get response.");
const QString ConversationFlow::untrustedCertificateText =
    QStringLiteral("Could not reach the service: the certificate is not trusted.");
const QString ConversationFlow::noAnswerText =
    QStringLiteral("Could not reach the service: it did not answer. Check the network connection and try again.");
const QString ConversationFlow::unreadableAnswerText = QStringLiteral("The service sent an answer V\u0101rnu cannot read.");
const QString ConversationFlow::signedOutText =
    QStringLiteral("The sign-in has ended. Sign out and sign in again in the settings.");

namespace {

std::optional<QList<ChatMessagePtr>> currentMessages(const ChatHistory &history)
{
    if (const ChatPtr chat = history.currentChat()) {
        return chat->messages();
    }
    return std::nullopt;
}

} // namespace

QString ConversationFlow::failureNotice(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const HttpTransportError &error) {
        // No HTTP answer at all: the handshake was refused (in practice the
        // certificate), or the connection failed, timed out or broke off.
        return error.handshakeFailed() ? untrustedCertificateText : noAnswerText;
    } catch (const serviceAnswer::FormatError &) {
        return unreadableAnswerText;
    } catch (const MissingTokensError &) {
        return signedOutText;
    } catch (...) {
        return noResponseText;
    }
}

ConversationFlow::ConversationFlow(ChatHistory &history, AppSettings &settings, ApiService &api, QObject *parent)
    : QObject(parent), _history(history), _settings(settings), _api(api)
{
    setObjectName(QStringLiteral("conversationFlow"));
}

QString ConversationFlow::normalisePrompt(const QString &text)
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

bool ConversationFlow::send(const QString &text)
{
    const QString prompt = normalisePrompt(text);
    static const QRegularExpression whiteSpace(QStringLiteral("\\s+"));
    if (QString(prompt).replace(whiteSpace, QStringLiteral(" ")).isEmpty()) {
        return false;
    }
    if (_isSending) {
        // The prompt is dropped: nothing is recorded or sent.
        return true;
    }
    launchDetached(_sendMessage(QPointer<ConversationFlow>(this), prompt), QStringLiteral("_sendMessage"));
    return true;
}

void ConversationFlow::_setSending(bool sending)
{
    if (sending == _isSending) {
        return;
    }
    _isSending = sending;
    Q_EMIT sendingChanged(sending);
}

QCoro::Task<> ConversationFlow::_sendMessage(QPointer<ConversationFlow> self, QString prompt)
{
    if (!self) {
        co_return;
    }
    ChatHistory *history = &self->_history;
    AppSettings *settings = &self->_settings;
    ApiService *api = &self->_api;

    if (!settings->isSignedIn()) {
        QCoro::Task<bool> recordingPrompt =
            history->recordMessage(std::make_shared<ChatMessage>(MessageRole::error, prompt));
        co_await std::move(recordingPrompt);
        QCoro::Task<bool> recordingReminder =
            history->recordMessage(std::make_shared<ChatMessage>(MessageRole::error, signInReminder));
        co_await std::move(recordingReminder);
        co_return;
    }

    auto userMessage = std::make_shared<ChatMessage>(MessageRole::user, prompt);
    self->_setSending(true);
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

QCoro::Task<> ConversationFlow::_replyFlow(QPointer<ConversationFlow> self, ChatHistory *history,
                                           AppSettings *settings, ApiService *api, QString chatId, bool isNew)
{
    std::exception_ptr failure;
    // Whether the placeholder is waiting for the service's answer: a failure
    // then turns it into a notice. Once the answer has gone into it, a
    // failure (of the store) leaves it as it is.
    bool waiting = false;
    try {
        QCoro::Task<> placing = history->addThinkingPlaceholder(chatId);
        co_await std::move(placing);
        waiting = true;
        QCoro::Task<std::optional<QString>> generating =
            api->callGenerate(currentMessages(*history), settings->hasRealtimeInfo());
        const std::optional<QString> reply = co_await std::move(generating);
        auto message = reply ? std::make_shared<ChatMessage>(MessageRole::model, *reply)
                             : std::make_shared<ChatMessage>(MessageRole::error, noResponseText);
        waiting = false;
        QCoro::Task<> replacing = history->replaceThinking(chatId, message);
        co_await std::move(replacing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        alog.e(QStringLiteral("ERROR: could not callGenerate() due to: ") + exceptionText(failure));
        if (waiting) {
            // "Thinking..." would promise an answer that is not coming.
            try {
                QCoro::Task<> replacing = history->replaceThinking(
                    chatId, std::make_shared<ChatMessage>(MessageRole::error, failureNotice(failure)));
                co_await std::move(replacing);
            } catch (const std::exception &error) {
                alog.e(QStringLiteral("ERROR: could not record the failure notice: ") +
                       QString::fromUtf8(error.what()));
            }
        }
    }

    if (self) {
        self->_setSending(false);
    }
    if (isNew) {
        launchDetached(_nameChat(history, api, chatId), QStringLiteral("callNameChat"));
    }
}

QCoro::Task<> ConversationFlow::_nameChat(ChatHistory *history, ApiService *api, QString chatId)
{
    QCoro::Task<std::optional<QString>> naming = api->callNameChat(currentMessages(*history));
    const std::optional<QString> title = co_await std::move(naming);
    alog.i(QStringLiteral("new chat title: ") + title.value_or(QStringLiteral("null")));
    if (title) {
        launchDetached(history->setTitle(chatId, *title), QStringLiteral("setTitle"));
    }
}
