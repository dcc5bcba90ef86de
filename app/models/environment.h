#pragma once

#include "host/platform/env_file_reader.h"

#include <QCoro/QCoroTask>
#include <QString>

// The deployment configuration: the service host that every request goes
// to, read from the environment files in the assets folder beside the
// executable.
class Environment
{
public:
    static Environment &instance();

    Environment(const Environment &) = delete;
    Environment &operator=(const Environment &) = delete;

    // Logs facts about the platform, then loads ".env" and ".env.release".
    // Ends the process with exit code 1 when either cannot be read or no
    // service host is named.
    QCoro::Task<> ensureInitialized();

    // The VARNU_HOST entry: a host name, optionally with ":port".
    QString varnuHost() const { return _reader.value(QStringLiteral("VARNU_HOST")); }

    // The folder the environment files are read from.
    static QString assetsFolder();

    // Replaces the entry table (tests and tools only).
    void setEntriesForTesting(const QHash<QString, QString> &entries) { _reader.setEntries(entries); }

private:
    Environment() = default;

    void _logPlatformFacts() const;

    EnvFileReader _reader;
};

extern Environment &environment;
