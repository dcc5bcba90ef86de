#include "app/models/chat_history.h"

#include "app/models/current_typing_id.h"
#include "host/crypto/aes_cipher.h"
#include "host/platform/private_file.h"
#include "host/crypto/secure_random.h"
#include "host/platform/secure_store.h"
#include "host/platform/standard_folders.h"
#include "host/platform/whole_file.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"
#include "utils/exception_text.h"
#include "utils/one_shot.h"
#include "utils/parallel_for.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>

#include <algorithm>
#include <coroutine>
#include <exception>
#include <stdexcept>
#include <utility>
#include <vector>

namespace {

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

// The conversation files of the folder: regular files (symbolic links to
// them included; a pipe or device named like a conversation would block or
// never end) with the suffix, in the order of their names. With firstOnly,
// at most one, the first found. QDir's own sorting by name would cost
// several times the listing itself.
QStringList chatFilePaths(const QString &dir, bool firstOnly)
{
    QStringList paths;
    QDirIterator files(dir, QDir::Files | QDir::Hidden);
    while (files.hasNext()) {
        QString path = files.next();
        if (path.endsWith(QLatin1String(ChatHistory::fileSuffix), Qt::CaseSensitive)) {
            paths.append(std::move(path));
            if (firstOnly) {
                break;
            }
        }
    }
    std::sort(paths.begin(), paths.end());
    return paths;
}

} // namespace

// The one key lookup in flight. Callers that come while it runs suspend on
// it and are resumed, in the order they came, when it ends.
class ChatHistory::KeyLookup : public OneShot<QString>
{
};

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
    _key.reset();
    // A lookup still running finishes for its own callers only.
    _keyLookup.reset();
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

void ChatHistory::_insertChat(qsizetype index, ChatPtr chat)
{
    _chats.insert(index, std::move(chat));
    Q_EMIT chatInserted(int(index));
}

void ChatHistory::_removeChatAt(qsizetype index)
{
    _chats.removeAt(index);
    Q_EMIT chatRemoved(int(index));
}

void ChatHistory::_chatChanged(const ChatPtr &chat)
{
    const qsizetype index = _chats.indexOf(chat);
    if (index >= 0) {
        Q_EMIT chatUpdated(int(index));
    }
}

void ChatHistory::_setCurrentChatId(const QString &chatId)
{
    if (chatId == _currentChatId) {
        return;
    }
    const QString previous = _currentChatId;
    _currentChatId = chatId;
    Q_EMIT currentChatChanged(previous, chatId);
}

void ChatHistory::_sort()
{
    QList<ChatPtr> sorted = _chats;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const ChatPtr &a, const ChatPtr &b) { return a->lastUpdated > b->lastUpdated; });
    // Usually one conversation is out of place: bring each one to its
    // position in turn, so a listener sees single moves.
    for (qsizetype to = 0; to < sorted.size(); ++to) {
        if (_chats.at(to) == sorted.at(to)) {
            continue;
        }
        const qsizetype from = _chats.indexOf(sorted.at(to), to + 1);
        _chats.move(from, to);
        Q_EMIT chatMoved(int(from), int(to));
    }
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
        if (!makePrivateFolders(dir)) {
            throw std::runtime_error(
                QStringLiteral("Cannot create the folder \"%1\"").arg(displayPath(dir)).toStdString());
        }
        // Only the user may list the conversations, also in a folder made
        // readable to others by an earlier version.
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        alog.i(QStringLiteral("  chatsDir = Directory: '%1'").arg(displayPath(dir)));
    } catch (const std::exception &error) {
        dialogService.error(QStringLiteral("Chats folder error: ") + exceptionText(error));
    }

    while (!_chats.isEmpty()) {
        _removeChatAt(_chats.size() - 1);
    }
    // The key is read once per load, then kept.
    _key.reset();

    QList<ChatPtr> loaded;
    if (_chatsDir && QFileInfo(*_chatsDir).isDir() && !chatFilePaths(*_chatsDir, true).isEmpty()) {
        // Listing a folder of thousands of files takes milliseconds, and
        // the secure store answers through this thread's event loop: the
        // folder is listed on a pool thread while the key is on its way.
        QStringList paths;
        PoolCall listing([&paths, dir = *_chatsDir] { paths = chatFilePaths(dir, false); });
        std::optional<QByteArray> key;
        try {
            QCoro::Task<QString> gettingKey = _getOrCreateKey();
            key = decodeKey(co_await std::move(gettingKey));
        } catch (const std::exception &) {
            // Without a key no file is readable: each is reported below.
        }
        listing.wait();
        loaded = _readChatFiles(paths, key ? &*key : nullptr);
    }

    _chats.reserve(loaded.size());
    for (ChatPtr &chat : loaded) {
        _insertChat(_chats.size(), std::move(chat));
    }
    if (!_chats.isEmpty()) {
        _setCurrentChatId(_chats.first()->id);
    }

    Q_EMIT changed();
}

QList<ChatPtr> ChatHistory::_readChatFiles(const QStringList &paths, const QByteArray *key) const
{
    // One pass over all files: each thread takes the next file, reads it
    // (one open, one stat, one read) and decrypts and parses it at once,
    // so reading one file overlaps with the work on others. Reading a
    // conversation makes no QObject: it is pure computation on bytes.
    // The failures are reported afterwards, in the files' order.
    struct File
    {
        qint64 modifiedMs = 0;
        ChatPtr chat;
    };
    std::vector<File> files(size_t(paths.size()));
    if (key) {
        parallelFor<ChatFile::ReadBuffers>(paths.size(), [&](qsizetype i, ChatFile::ReadBuffers &buffers) noexcept {
            File &file = files[size_t(i)];
            try {
                readWholeFile(paths.at(i), maxFileSize, buffers.content, file.modifiedMs);
                file.chat = ChatFile::readChat(*key, buffers.content, buffers);
            } catch (...) {
                // Left null: reported below.
            }
        });
    }

    // Newest first, those of equal times in the files' order: ordered by
    // the plain numbers, as comparing ten thousand QDateTimes costs
    // milliseconds.
    std::vector<qsizetype> order;
    order.reserve(files.size());
    for (qsizetype i = 0; i < paths.size(); ++i) {
        if (files[size_t(i)].chat) {
            order.push_back(i);
        } else {
            alog.e(QStringLiteral("ERROR: Cannot read the corrupted chat file \"%1\"").arg(displayPath(paths.at(i))));
        }
    }
    std::stable_sort(order.begin(), order.end(), [&files](qsizetype a, qsizetype b) {
        return files[size_t(a)].modifiedMs > files[size_t(b)].modifiedMs;
    });
    QList<ChatPtr> chats;
    chats.reserve(qsizetype(order.size()));
    for (const qsizetype i : order) {
        File &file = files[size_t(i)];
        // Only compared with other times: kept in UTC, as turning ten
        // thousand of them into local time costs milliseconds.
        file.chat->lastUpdated = QDateTime::fromMSecsSinceEpoch(file.modifiedMs, Qt::UTC);
        chats.append(std::move(file.chat));
    }
    return chats;
}

QCoro::Task<bool> ChatHistory::recordMessage(ChatMessagePtr message)
{
    alog.d(QStringLiteral("ChatHistory:recordMessage(msg = ") + message->toString() + QStringLiteral(")"));

    bool created = false;
    if (_currentChatId.isEmpty()) {
        auto chat = std::make_shared<Chat>(randomUuidV4(), QList<ChatMessagePtr>{message}, message->markdown());
        _insertChat(0, chat);
        _setCurrentChatId(chat->id);
        co_await _saveChat(chat);
        created = true;
    } else if (ChatPtr chat = _find(_currentChatId)) {
        chat->messages().append(message);
        chat->lastUpdated = QDateTime::currentDateTime();
        _chatChanged(chat);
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
            const qsizetype removed = chat->messages().removeIf(
                [](const ChatMessagePtr &message) { return message->role() == MessageRole::thinking; });
            if (removed > 0) {
                _chatChanged(chat);
            }
        }
    }
    QCoro::Task<bool> recording =
        recordMessage(std::make_shared<ChatMessage>(MessageRole::thinking, QStringLiteral("Thinking...")));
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
    const QList<ChatMessagePtr> &messages = std::as_const(*chat).messages();
    const auto placeholder = std::find_if(messages.cbegin(), messages.cend(), [](const ChatMessagePtr &m) {
        return m->role() == MessageRole::thinking;
    });
    if (placeholder == messages.cend()) {
        alog.e(QStringLiteral("ERROR: Chat has no \"thinking\" placeholder."));
        co_return;
    }
    const ChatMessagePtr reply = *placeholder;
    reply->setRole(message->role());
    reply->setMarkdown(message->markdown());
    _chatChanged(chat);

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
    _chatChanged(chat);
    co_await _saveChat(chat);
    Q_EMIT changed();
}

QCoro::Task<> ChatHistory::selectChat(QString chatId)
{
    if (chatId == _currentChatId) {
        co_return;
    }
    currentTypingId.clear();
    _setCurrentChatId(chatId);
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

    for (qsizetype index = 0; index < _chats.size();) {
        if (_chats.at(index)->id == chatId) {
            _removeChatAt(index);
        } else {
            ++index;
        }
    }
    if (_currentChatId == chatId) {
        _setCurrentChatId(QString());
    }
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> ChatHistory::_saveChat(ChatPtr chat)
{
    try {
        const QString path = _chatPath(chat->id);
        // The conversation as it stands when the save begins, written into
        // the memory of the save before (a save taking place meanwhile
        // leaves it empty): fresh memory costs a page fault per 4 KB.
        QByteArray json = std::exchange(_saveBuffer, QByteArray());
        chat->writeCompactJson(json);
        const auto keepBuffer = qScopeGuard([this, &json] {
            if (json.capacity() <= maxKeptSaveBuffer) {
                _saveBuffer = std::move(json);
            }
        });
        QCoro::Task<QString> gettingKey = _getOrCreateKey();
        const QByteArray key = decodeKey(co_await std::move(gettingKey));
        // Deleted while the key was on its way: a file written now would
        // bring the conversation back at the next start.
        if (!_chats.contains(chat)) {
            co_return;
        }
        if (ChatFile::encryptedLength(json.size()) > maxFileSize) {
            throw std::runtime_error("The conversation is too large to be saved");
        }
        // Encrypted piece by piece into a temporary file, which is renamed
        // over the old one, so the file always holds either the old or the
        // new conversation, and the cipher text is never whole in memory.
        PrivateFileWriter file(path);
        ChatFile::encryptTo(key, json, [&file](QByteArrayView piece) { file.write(piece); });
        file.commit();
        alog.i(QStringLiteral("_saveChat: Wrote file \"%1\"").arg(displayPath(path)));
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: chatHistory:_saveChat: ") + exceptionText(error));
    }
}

QCoro::Task<QString> ChatHistory::_getOrCreateKey()
{
    if (_key) {
        // A copy: QCoro 0.8 moves from an lvalue given to co_return.
        co_return QString(*_key);
    }
    std::shared_ptr<KeyLookup> lookup = _keyLookup;
    if (!lookup) {
        lookup = std::make_shared<KeyLookup>();
        _keyLookup = lookup;
        // Runs up to its first suspension, or to its end when the secure
        // store answers at once; it catches its own failures.
        _lookUpKey(lookup);
    }
    KeyLookup::Awaiter waiting{lookup};
    co_return co_await waiting;
}

QCoro::Task<> ChatHistory::_lookUpKey(std::shared_ptr<KeyLookup> lookup)
{
    try {
        const QString name = QLatin1String(encryptionKeyName);
        QCoro::Task<std::optional<QString>> reading = SecureStore::instance().read(name);
        std::optional<QString> key = co_await std::move(reading);
        if (!key) {
            const QString created =
                QString::fromLatin1(secureRandomBytes(AesCipher::keyLength).toBase64(QByteArray::Base64UrlEncoding));
            QCoro::Task<> writing = SecureStore::instance().write(name, created);
            co_await std::move(writing);
            key = created;
        }
        lookup->value = *key;
    } catch (...) {
        lookup->error = std::current_exception();
    }
    // A failure is not kept: the next caller tries again.
    if (_keyLookup == lookup) {
        _keyLookup.reset();
        if (!lookup->error) {
            _key = lookup->value;
        }
    }
    lookup->finish();
}
