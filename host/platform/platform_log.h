#pragma once

#include <QLoggingCategory>

// The platform facilities' log lines ("varnu.platform"). The application's
// log takes every "varnu.*" category's info, warning and critical messages
// as its info, warning and error records, so this layer logs without
// depending on it.
Q_DECLARE_LOGGING_CATEGORY(platformLog)
