#pragma once

#include "app/models/chat_search.h"

// Lets tests give a search small caps on its index, so that what lies past
// them is reached with small conversations.
class ChatSearchTestAccess
{
public:
    static void setCaps(ChatSearch &search, qsizetype perChat, qsizetype total)
    {
        search._capPerChat = perChat;
        search._cap = total;
    }
};
