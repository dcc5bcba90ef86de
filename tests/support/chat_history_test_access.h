#pragma once

#include "app/models/chat_history.h"
#include "host/platform/facility.h"
#include "support/fake_secure_store.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

// Lets tests start each case from a fresh conversation store (no folder,
// no conversations, nothing selected) and change it behind its
// notifications.
class ChatHistoryTestAccess
{
public:
    static void reset() { chatHistory._reset(); }

    // A fresh, loaded store over empty fake folders under the root, its key
    // in a fake secure store; false when a step failed.
    [[nodiscard]] static bool startEmpty(const QString &root)
    {
        if (!installFakeFolders(root)) {
            return false;
        }
        Facility<SecureStore>::install<FakeSecureStore>();
        reset();
        return runTask(chatHistory.ensureInitialized()).ok();
    }

    // Replaces the conversations and the selection without a notification,
    // as a store that only says "changed" afterwards would.
    static void replaceQuietly(QList<ChatPtr> chats, QString currentChatId)
    {
        chatHistory._chats = std::move(chats);
        chatHistory._currentChatId = std::move(currentChatId);
    }
};
