#pragma once

#include <QLoggingCategory>

// The network layer's log lines ("varnu.network"); see platform_log.h.
Q_DECLARE_LOGGING_CATEGORY(networkLog)
