#pragma once

#include "utils/dialog_service.h"

// Lets tests ask the error queue to show its next message at a moment of
// their choosing.
class DialogServiceTestAccess
{
public:
    static QCoro::Task<> tryShowNextError() { return dialogService._tryShowNextError(); }
};
