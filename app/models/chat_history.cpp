#include "app/models/chat_history.h"

#include "app/models/current_typing_id.h"
#include "host/crypto/aes_cipher.h"
#include "host/platform/private_file.h"
#include "host/crypto/secure_random.h"
#include "host/platform/secure_store.h"
#include "host/platform/standard_folders.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace {

QString errorText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

QString displayPath(const QString &path)
{
    return QDir::toNativeSeparators(path);
}

// The key text is URL-safe base64 of 32 bytes.
QByteArray decodeKey(const QString &keyText)
{
    const auto decoded = QByteArray::fromBase64Encoding(
        keyText.toLatin1(), QByteArray::Base64UrlEncoding | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded || decoded.decoded.size() != AesCipher::keyLength) {
        throw std::runtime_error("The chat encryption key in the secure store is not valid");
    }
    return decoded.decoded;
}

QByteArray decodeBase64Member(const nlohmann::ordered_json &value, QByteArray::Base64Options alphabet,
                              const char *member)
{
    const auto &text = value.get_ref<const std::string &>();
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
        alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw std::runtime_error(std::string("The \"") + member + "\" of a chat file is not valid base64");
    }
    return decoded.decoded;
}

} // namespace

// A co_await that an exception can leave awaits a named task: GCC 12 gets the
// temporaries of such a full-expression wrong when the exception passes, so
// the call and its arguments are made in a statement of their own.

ChatHistory &ChatHistory::instance()
{
    static ChatHistory *const history = new ChatHistory();
    return *history;
}

ChatHistory &chatHistory = ChatHistory::instance();

void ChatHistory::_reset()
{
    _chatsDir.reset();
    _chats.clear();
    _currentChatId.clear();
}

ChatPtr ChatHistory::currentChat() const
{
    if (_currentChatId.isEmpty()) {
        return nullptr;
    }
    return _find(_currentChatId);
}

ChatPtr ChatHistory::_find(const QString &chatId) const
{
    const auto found =
        std::find_if(_chats.cbegin(), _chats.cend(), [&](const ChatPtr &chat) { return chat->id == chatId; });
    return found == _chats.cend() ? nullptr : *found;
}

void ChatHistory::_sort()
{
    std::stable_sort(_chats.begin(), _chats.end(),
                     [](const ChatPtr &a, const ChatPtr &b) { return a->lastUpdated > b->lastUpdated; });
}

QString ChatHistory::_chatPath(const QString &chatId) const
{
    if (!_chatsDir) {
        throw std::runtime_error("The chats folder is not known");
    }
    // The identifier comes from inside a file; it must name a file in the
    // conversations folder and nothing else.
    if (chatId.contains(QLatin1Char('/')) || chatId.contains(QLatin1Char('\\'))
        || chatId.contains(QLatin1Char(':')) || chatId.contains(QChar(u'\0'))) {
        throw std::runtime_error(QStringLiteral("The chat identifier \"%1\" cannot name a file").arg(chatId).toStdString());
    }
    return QDir(*_chatsDir).filePath(chatId + QLatin1String(fileSuffix));
}

QCoro::Task<> ChatHistory::ensureInitialized()
{
    alog.i(QStringLiteral("ChatHistory.ensureInitialized()"));

    try {
        const QString documents = StandardFolders::instance().documents();
        if (documents.isEmpty()) {
            throw std::runtime_error("The documents folder is not known");
        }
        const QString dir = QDir(documents).filePath(QLatin1String(chatsFolderName));
        _chatsDir = dir;
        if (!QFileInfo(dir).isDir() && !QDir().mkpath(dir)) {
            throw std::runtime_error(
                QStringLiteral("Cannot create the folder \"%1\"").arg(displayPath(dir)).toStdString());
        }
        alog.i(QStringLiteral("  chatsDir = Directory: '%1'").arg(displayPath(dir)));
    } catch (const std::exception &error) {
        dialogService.error(QStringLiteral("Chats folder error: ") + errorText(error));
    }

    _chats.clear();

    if (_chatsDir && QFileInfo(*_chatsDir).isDir()) {
        const QFileInfoList entries =
            // Regular files only (symbolic links to them included): a pipe or
            // device named like a conversation would block or never end.
            QDir(*_chatsDir).entryInfoList(QDir::Files | QDir::Hidden, QDir::Name);
        for (const QFileInfo &entry : entries) {
            const QString path = entry.filePath();
            if (!path.endsWith(QLatin1String(fileSuffix), Qt::CaseSensitive)) {
                continue;
            }
            ChatPtr chat = co_await _readChatFile(path);
            if (chat) {
                _chats.append(std::move(chat));
            }
        }
    }

    if (!_chats.isEmpty()) {
        _sort();
        _currentChatId = _chats.first()->id;
    }

    Q_EMIT changed();
}

QCoro::Task<ChatPtr> ChatHistory::_readChatFile(QString path)
{
    try {
        QFile file(path);
        const QDateTime modified = QFileInfo(path).lastModified();
        if (!file.open(QIODevice::ReadOnly)) {
            throw std::runtime_error(file.errorString().toStdString());
        }
        const qint64 size = file.size();
        if (size > maxFileSize) {
            throw std::runtime_error("The chat file is too large");
        }
        // One byte more than expected tells a file that grew meanwhile.
        const QByteArray content = file.read(size + 1);
        if (content.size() > maxFileSize) {
            throw std::runtime_error("The chat file is too large");
        }
        file.close();

        QCoro::Task<QString> decrypting = _decrypt(content);
        const QString plaintext = co_await std::move(decrypting);
        const QByteArray utf8 = plaintext.toUtf8();
        const auto json = nlohmann::ordered_json::parse(utf8.cbegin(), utf8.cend());
        if (!json.is_object()) {
            throw std::runtime_error("The chat file does not hold a JSON object");
        }
        ChatPtr chat = Chat::fromJson(json);
        chat->lastUpdated = modified;
        co_return chat;
    } catch (const std::exception &) {
        alog.e(QStringLiteral("ERROR: Cannot read the corrupted chat file \"%1\"").arg(displayPath(path)));
    }
    co_return ChatPtr();
}

QCoro::Task<bool> ChatHistory::recordMessage(ChatMessagePtr message)
{
    alog.d(QStringLiteral("ChatHistory:recordMessage(msg = ") + message->toString() + QStringLiteral(")"));

    bool created = false;
    if (_currentChatId.isEmpty()) {
        auto chat = std::make_shared<Chat>(randomUuidV4(), QList<ChatMessagePtr>{message}, message->markdown());
        _chats.prepend(chat);
        _currentChatId = chat->id;
        co_await _saveChat(chat);
        created = true;
    } else if (ChatPtr chat = _find(_currentChatId)) {
        chat->messages.append(message);
        chat->lastUpdated = QDateTime::currentDateTime();
        co_await _saveChat(chat);
    }

    _sort();
    Q_EMIT changed();
    co_return created;
}

QCoro::Task<> ChatHistory::addThinkingPlaceholder(QString chatId)
{
    if (!chatId.isEmpty()) {
        if (ChatPtr chat = _find(chatId)) {
            chat->messages.removeIf(
                [](const ChatMessagePtr &message) { return message->role() == QLatin1String("thinking"); });
        }
    }
    QCoro::Task<bool> recording =
        recordMessage(std::make_shared<ChatMessage>(QStringLiteral("thinking"), QStringLiteral("Thinking...")));
    co_await std::move(recording);
}

QCoro::Task<> ChatHistory::replaceThinking(QString chatId, ChatMessagePtr message)
{
    alog.d(QStringLiteral("replaceThinking"));

    const ChatPtr chat = _find(chatId);
    if (!chat) {
        alog.e(QStringLiteral("ERROR: replaceThinking() could not find chat \"%1\".").arg(chatId));
        co_return;
    }
    const auto placeholder =
        std::find_if(chat->messages.cbegin(), chat->messages.cend(),
                     [](const ChatMessagePtr &m) { return m->role() == QLatin1String("thinking"); });
    if (placeholder == chat->messages.cend()) {
        alog.e(QStringLiteral("ERROR: Chat has no \"thinking\" placeholder."));
        co_return;
    }
    const ChatMessagePtr reply = *placeholder;
    reply->setRole(message->role());
    reply->setMarkdown(message->markdown());

    if (chatId == _currentChatId) {
        currentTypingId.setValue(reply->id());
    }

    co_await _saveChat(chat);
    Q_EMIT changed();
    alog.d(QStringLiteral("replaceThinking: DONE"));
}

QCoro::Task<> ChatHistory::setTitle(QString chatId, QString title)
{
    const QString trimmed = title.trimmed();
    if (trimmed.isEmpty()) {
        co_return;
    }
    const ChatPtr chat = _find(chatId);
    if (!chat) {
        alog.e(QStringLiteral("ERROR: setTitle() could not find chat \"%1\".").arg(chatId));
        co_return;
    }
    chat->title = trimmed;
    co_await _saveChat(chat);
    Q_EMIT changed();
}

QCoro::Task<> ChatHistory::selectChat(QString chatId)
{
    if (chatId == _currentChatId) {
        co_return;
    }
    currentTypingId.clear();
    _currentChatId = chatId;
    Q_EMIT changed();
}

QCoro::Task<> ChatHistory::deleteChat(QString chatId)
{
    const QString path = _chatPath(chatId);
    if (QFileInfo(path).exists() || QFileInfo(path).isSymLink()) {
        QFile file(path);
        if (!file.remove()) {
            throw std::runtime_error(QStringLiteral("Cannot delete the chat file \"%1\": %2")
                                         .arg(displayPath(path), file.errorString())
                                         .toStdString());
        }
    }

    _chats.removeIf([&](const ChatPtr &chat) { return chat->id == chatId; });
    if (_currentChatId == chatId) {
        _currentChatId.clear();
    }
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> ChatHistory::_saveChat(ChatPtr chat)
{
    try {
        const QString path = _chatPath(chat->id);
        // The conversation as it stands when the save begins.
        const std::string json = compactJson(chat->toJson());
        QCoro::Task<QByteArray> encrypting = _encrypt(QByteArray(json.data(), static_cast<qsizetype>(json.size())));
        const QByteArray content = co_await std::move(encrypting);
        if (content.size() > maxFileSize) {
            throw std::runtime_error("The conversation is too large to be saved");
        }
        // Written to a temporary file and renamed over the old one, so the
        // file always holds either the old or the new conversation.
        writePrivateFile(path, content);
        alog.i(QStringLiteral("_saveChat: Wrote file \"%1\"").arg(displayPath(path)));
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: chatHistory:_saveChat: ") + errorText(error));
    }
}

QCoro::Task<QByteArray> ChatHistory::_encrypt(QByteArray plaintext)
{
    QCoro::Task<QString> gettingKey = _getOrCreateKey();
    const QByteArray key = decodeKey(co_await std::move(gettingKey));
    const QByteArray iv = secureRandomBytes(AesCipher::ivLength);
    const QByteArray cipher = AesCipher::encrypt(key, iv, plaintext);

    // Base64 text needs no escaping in a JSON string, so the compact object
    // is put together directly instead of through a JSON encoder.
    const QByteArray ivText = iv.toBase64(QByteArray::Base64UrlEncoding);
    const QByteArray cipherText = cipher.toBase64();
    QByteArray file;
    file.reserve(ivText.size() + cipherText.size() + 24);
    file.append("{\"iv\":\"").append(ivText).append("\",\"cipher\":\"").append(cipherText).append("\"}");
    co_return file;
}

QCoro::Task<QString> ChatHistory::_decrypt(QByteArray text)
{
    QCoro::Task<QString> gettingKey = _getOrCreateKey();
    const QByteArray key = decodeKey(co_await std::move(gettingKey));

    const auto file = nlohmann::ordered_json::parse(text.cbegin(), text.cend());
    if (!file.is_object()) {
        throw std::runtime_error("A chat file must hold a JSON object");
    }
    const auto iv = file.find("iv");
    const auto cipher = file.find("cipher");
    if (iv == file.end() || !iv->is_string() || cipher == file.end() || !cipher->is_string()) {
        throw std::runtime_error("A chat file needs the string members \"iv\" and \"cipher\"");
    }
    const QByteArray ivBytes = decodeBase64Member(*iv, QByteArray::Base64UrlEncoding, "iv");
    const QByteArray cipherBytes = decodeBase64Member(*cipher, QByteArray::Base64Encoding, "cipher");
    const QByteArray plaintext = AesCipher::decrypt(key, ivBytes, cipherBytes);
    // Malformed UTF-8 becomes U+FFFD.
    co_return QString::fromUtf8(plaintext);
}

QCoro::Task<QString> ChatHistory::_getOrCreateKey()
{
    const QString name = QLatin1String(encryptionKeyName);
    QCoro::Task<std::optional<QString>> reading = SecureStore::instance().read(name);
    std::optional<QString> key = co_await std::move(reading);
    if (key) {
        co_return *key;
    }
    const QString created = QString::fromLatin1(secureRandomBytes(AesCipher::keyLength).toBase64(QByteArray::Base64UrlEncoding));
    QCoro::Task<> writing = SecureStore::instance().write(name, created);
    co_await std::move(writing);
    co_return created;
}
