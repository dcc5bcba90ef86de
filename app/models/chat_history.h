#pragma once

#include "app/models/chat.h"
#include "app/models/chat_file.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>

// The single store of all conversations. It keeps them in memory newest
// first, knows the selected one, and keeps each as one encrypted file
// "<id>.chat" in the folder "chats" of the user's documents. Every change is
// written before changed() is emitted, so listeners always see what has
// just been saved.
//
// File content: compact JSON {"iv": <URL-safe base64>, "cipher": <base64>},
// the cipher being AES-256-CBC with PKCS#7 padding of the conversation's
// compact JSON form, with a fresh IV for every write. The key is kept in the
// secure store under "chat_encryption_key" and nowhere else on disk; the
// store reads it once per load (creating it when there is none) and keeps it
// in memory for the rest of the run.
class ChatHistory : public QObject
{
    Q_OBJECT

public:
    static ChatHistory &instance();

    static constexpr const char *encryptionKeyName = "chat_encryption_key";
    static constexpr const char *chatsFolderName = "chats";
    static constexpr const char *fileSuffix = ".chat";
    // A conversation file larger than this is treated as corrupted on
    // reading, and a save that would produce one is refused.
    static constexpr qint64 maxFileSize = qint64(256) * 1024 * 1024;

    // Finds or creates the conversations folder, loads every readable file
    // and selects the newest conversation. Called once at start-up.
    QCoro::Task<> ensureInitialized();

    // The conversations, newest first.
    QList<ChatPtr> chats() const { return _chats; }
    // The selected conversation, or null.
    ChatPtr currentChat() const;
    // The identifier of the selected conversation; empty when none is.
    QString currentChatId() const { return _currentChatId; }
    // The conversations folder, once determined.
    std::optional<QString> chatsDir() const { return _chatsDir; }

    // Appends the message to the selected conversation, or creates a new
    // conversation for it when none is selected; true when it created one.
    QCoro::Task<bool> recordMessage(ChatMessagePtr message);
    // Removes any "thinking" placeholders from the conversation, then
    // records a new one.
    QCoro::Task<> addThinkingPlaceholder(QString chatId);
    // Turns the conversation's first placeholder into the given message.
    QCoro::Task<> replaceThinking(QString chatId, ChatMessagePtr message);
    QCoro::Task<> setTitle(QString chatId, QString title);
    QCoro::Task<> selectChat(QString chatId);
    // Deletes the conversation's file, then the conversation. Throws when the
    // file cannot be deleted; memory is left as it was.
    QCoro::Task<> deleteChat(QString chatId);

Q_SIGNALS:
    // Coarse notification: something changed. Emitted once per operation,
    // after the fine-grained signals below and after the file write.
    void changed();

    // Fine-grained notifications, so a list of many conversations updates
    // one row. Each is emitted at the moment its change is made in memory,
    // in the order the changes happen, so that at every signal chats()
    // shows exactly the changes signalled so far: a list kept only from
    // these signals always equals chats(). Indices are positions in chats()
    // (newest first) at the moment of the signal. A load replaces the whole
    // list: every old conversation is removed, then the loaded ones inserted.
    //
    // A conversation now stands at the index.
    void chatInserted(int index);
    // The conversation that stood at the index is gone.
    void chatRemoved(int index);
    // The conversation that stood at `from` now stands at `to`; the ones in
    // between shifted by one (as QList::move(from, to)).
    void chatMoved(int from, int to);
    // The conversation at the index changed in place (title, messages).
    void chatUpdated(int index);
    // The selected conversation changed; either id may be empty.
    void currentChatChanged(const QString &previousId, const QString &currentId);

private:
    ChatHistory() = default;

    // Tests start every case from a fresh store.
    friend class ChatHistoryTestAccess;
    void _reset();

    ChatPtr _find(const QString &chatId) const;
    QString _chatPath(const QString &chatId) const;
    // The readable conversations among the files, newest first (by the
    // files' last-modified times; those of equal times in the files'
    // order), decrypted with the given key (null when the key could not be
    // had). Each file that is not readable is reported in the log, in the
    // files' order.
    QList<ChatPtr> _readChatFiles(const QStringList &paths, const QByteArray *key) const;

    // The changes of the list and of the selection, each with its signal.
    void _insertChat(qsizetype index, ChatPtr chat);
    void _removeChatAt(qsizetype index);
    void _chatChanged(const ChatPtr &chat);
    void _setCurrentChatId(const QString &chatId);
    // Orders the list newest first, one signalled move at a time.
    void _sort();

    // Writes the conversation's file, unless the conversation was deleted
    // before the file could be written.
    QCoro::Task<> _saveChat(ChatPtr chat);
    // The memory of the last save's JSON text, kept for the next one unless
    // larger than maxKeptSaveBuffer.
    QByteArray _saveBuffer;
    static constexpr qsizetype maxKeptSaveBuffer = 8 * 1024 * 1024;
    // The key text. Only one lookup (read, and creation when there is no
    // entry) runs at a time: callers that come while it runs wait for it and
    // get its result. A key that was read or created is kept for the run.
    QCoro::Task<QString> _getOrCreateKey();
    class KeyLookup;
    QCoro::Task<> _lookUpKey(std::shared_ptr<KeyLookup> lookup);

    std::optional<QString> _chatsDir;
    QList<ChatPtr> _chats;
    QString _currentChatId;
    std::optional<QString> _key;
    std::shared_ptr<KeyLookup> _keyLookup;
};

extern ChatHistory &chatHistory;
