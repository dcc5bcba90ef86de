#pragma once

#include "utils/app_logger.h"

#include <QCoro/QCoroTask>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>
#include <stdexcept>

// The process-wide launcher that installs a downloaded installer and
// restarts the program. On Linux there is no installation step: the
// request is logged as an error and completes, and the program keeps
// running. On Windows it is an InstallingSelfUpdater.
//
// An installation step completes after it has started the installer, or
// fails; a failure reported by a native channel is a ChannelError
// (host/channels/method_channel.h), which carries a code and a message.
class SelfUpdater
{
public:
    // The launcher of the platform the program is built for.
    static SelfUpdater &instance();

    SelfUpdater(const SelfUpdater &) = delete;
    SelfUpdater &operator=(const SelfUpdater &) = delete;
    virtual ~SelfUpdater() = default;

    // The path of the downloaded installer and the SHA-256 the catalog
    // gives for it (none when it gives none).
    virtual QCoro::Task<> installAndRestart(QString path, std::optional<QString> sha256);

protected:
    SelfUpdater() = default;

    const NamedLogger _log{QStringLiteral("self-updater")};
};

// A downloaded installer that is not run; the text says why, in words for
// the user.
class InstallerRefused : public std::runtime_error
{
public:
    explicit InstallerRefused(const QString &reason) : std::runtime_error(reason.toStdString()) {}
};

// The SHA-256 of a file's contents, as 64 lower-case hexadecimal digits.
// Throws std::runtime_error when the file cannot be read.
QString sha256OfFile(const QString &path);

// Installs by running the downloaded installer, once its SHA-256 equals
// the catalog's: it is started silently with "/UPDATE=<this process id>",
// which makes it wait for this program to end, install over it and start
// it again; then the program is asked to quit. An installer without a
// catalog SHA-256, or with another one, is not run: it is removed and the
// request fails with InstallerRefused.
class InstallingSelfUpdater : public SelfUpdater
{
public:
    // Starts the program with the arguments, detached; false when it could
    // not be started.
    using Start = std::function<bool(const QString &program, const QStringList &arguments)>;
    // Asks the program to end once the current event has been handled.
    using Quit = std::function<void()>;

    InstallingSelfUpdater(Start start, Quit quit);

    QCoro::Task<> installAndRestart(QString path, std::optional<QString> sha256) override;

    // What the installer is started with for an update of the process.
    static QStringList installerArguments(qint64 processId);

private:
    // Removes the refused installer and its folder's record of it, logs
    // the details and throws InstallerRefused with the reason.
    [[noreturn]] void _refuse(const QString &path, const QString &details, const QString &reason) const;

    Start _start;
    Quit _quit;
};
