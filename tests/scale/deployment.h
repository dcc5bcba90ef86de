#pragma once

// A deployment of varnu-service for an organisation, on loopback: a real
// PostgreSQL server (see postgres_server.h), a number of service instances
// on plain HTTP behind Debian's nginx, which ends TLS with a certificate of
// a CA made for the run, and the instances sharing one signing key. The
// scale tier and the service's benchmark start it.

#include "postgres_server.h"

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <vector>

namespace varnu::testing {

class Deployment
{
public:
    struct Options
    {
        int instances = 3;
        QStringList modelUrls;
        // More options for every instance's serve.
        QStringList serveArguments;
        int nginxWorkers = 2;
    };

    struct Instance
    {
        QProcess process;
        quint16 port = 0;
        QByteArray output;
    };

    explicit Deployment(Options options);
    ~Deployment();
    Deployment(const Deployment &) = delete;
    Deployment &operator=(const Deployment &) = delete;

    // Starts the database, the instances and the proxy; false with the
    // reason in error().
    bool start();
    QString error() const { return _error; }

    PostgresServer &database() { return _database; }
    // https://127.0.0.1:PORT, the proxy.
    QString proxyUrl() const;
    quint16 proxyPort() const { return _proxyPort; }
    // The CA the proxy's certificate is signed with.
    QString caFile() const { return _caFile; }
    // The 32-byte key all instances sign with.
    QString keyFile() const { return _keyFile; }

    int instanceCount() const { return static_cast<int>(_instances.size()); }
    Instance &instance(int index) { return *_instances.at(static_cast<std::size_t>(index)); }
    // http://127.0.0.1:PORT of one instance, bypassing the proxy.
    QString instanceUrl(int index) const;
    // Starts the instance (again, on its port); false when it does not come up.
    bool startInstance(int index);
    // Ends the instance at once (SIGKILL), as a crash would.
    void killInstance(int index);
    // Everything the instance printed so far.
    QByteArray output(int index);
    // How often the instance's request log has this line start ("POST
    // /api/generate 200").
    int served(int index, const QByteArray &exchange);
    // Processes events until the condition holds; false when the time is up.
    bool waitFor(const std::function<bool()> &condition, int milliseconds = 30000);

    // The process ids, for memory figures.
    qint64 instancePid(int index) { return instance(index).process.processId(); }

private:
    bool _startProxy();
    QStringList _asUnprivileged(const QStringList &command) const;

    Options _options;
    QTemporaryDir _root;
    PostgresServer _database;
    std::vector<std::unique_ptr<Instance>> _instances;
    QProcess _proxy;
    quint16 _proxyPort = 0;
    QString _caFile;
    QString _keyFile;
    QString _error;
};

} // namespace varnu::testing
