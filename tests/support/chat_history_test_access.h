#pragma once

#include "app/models/chat_history.h"

// Lets tests start each case from a fresh conversation store: no folder,
// no conversations, nothing selected.
class ChatHistoryTestAccess
{
public:
    static void reset() { chatHistory._reset(); }
};
