#pragma once

#include "utils/app_logger.h"

#include <QCoro/QCoroTask>
#include <QString>

// The process-wide launcher that installs a downloaded installer and
// restarts the program. No platform this program is built for has an
// installation step yet: the request is logged as an error and completes,
// and the program keeps running.
//
// A real installation step completes after it has started the installer,
// or fails; a failure reported by a native channel is a ChannelError
// (host/channels/method_channel.h), which carries a code and a message.
class SelfUpdater
{
public:
    static SelfUpdater &instance();

    SelfUpdater(const SelfUpdater &) = delete;
    SelfUpdater &operator=(const SelfUpdater &) = delete;
    virtual ~SelfUpdater() = default;

    virtual QCoro::Task<> installAndRestart(QString path);

protected:
    SelfUpdater() = default;

    const NamedLogger _log{QStringLiteral("self-updater")};
};
