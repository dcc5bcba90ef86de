#pragma once

#include "app/models/chat_search.h"

// Lets tests give a search small caps on its index, so that what lies past
// them is reached with small conversations, and a background build small
// slices, so that queries meet it half done.
class ChatSearchTestAccess
{
public:
    static void setCaps(ChatSearch &search, qsizetype perChat, qsizetype total)
    {
        search._capPerChat = perChat;
        search._cap = total;
    }

    // How many conversations one slice of the background build indexes.
    static void setChatsPerSlice(ChatSearch &search, qsizetype chats) { search._chatsPerSlice = chats; }
};
