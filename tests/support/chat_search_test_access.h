#pragma once

#include "app/models/chat_search.h"

// Lets tests give a search small caps on its index, so that what lies past
// them is reached with small conversations, lists of conversations kept as
// bits with few conversations, and a background build small slices, so
// that queries meet it half done.
class ChatSearchTestAccess
{
public:
    static void setCaps(ChatSearch &search, qsizetype perChat, qsizetype total)
    {
        search._capPerChat = perChat;
        search._cap = total;
    }

    // When a word's list of conversations becomes a bit per conversation
    // (at once, for a negative number).
    static void setDenseAfter(ChatSearch &search, qsizetype after) { search._denseAfter = after; }

    // How many conversations one slice of the background build indexes.
    static void setChatsPerSlice(ChatSearch &search, qsizetype chats) { search._chatsPerSlice = chats; }
};
