#include "host/network/network_log.h"

Q_LOGGING_CATEGORY(networkLog, "varnu.network", QtInfoMsg)
