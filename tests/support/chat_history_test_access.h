#pragma once

#include "app/models/chat_history.h"

// Lets tests forget the conversation store (no folder, no conversations,
// nothing selected) and change it behind its notifications. Tests start a
// store through ConversationStoreTest (conversation_store_test.h).
class ChatHistoryTestAccess
{
public:
    static void reset() { chatHistory._reset(); }

    // Replaces the conversations and the selection without a notification,
    // as a store that only says "changed" afterwards would.
    static void replaceQuietly(QList<ChatPtr> chats, QString currentChatId)
    {
        chatHistory._chats = std::move(chats);
        chatHistory._currentChatId = std::move(currentChatId);
    }
};
