#include "host/platform/platform_log.h"

Q_LOGGING_CATEGORY(platformLog, "varnu.platform", QtInfoMsg)
