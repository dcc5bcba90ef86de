#pragma once

// A real PostgreSQL server for tests and benchmarks: a cluster made with
// initdb in a temporary folder, listening on 127.0.0.1 only, on a free port,
// with no Unix socket. When the tests run as root (initdb and postgres
// refuse root), the cluster belongs to the unprivileged user "nobody" and
// the server runs as nobody through setpriv, which changes the user and
// then executes postgres itself, so the test's process is postgres's
// parent and stops it. Local connections are trusted: the cluster lives
// only as long as the test.

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace varnu::testing {

// A port free on 127.0.0.1 right now.
quint16 freeLoopbackPort();
// The command run as the user nobody when the tests run as root (setpriv
// changes the user and executes the program itself); unchanged otherwise.
QStringList asUnprivilegedUser(const QStringList &command);
// Makes the folder the unprivileged user's (and its parent passable), when
// the tests run as root; true otherwise.
bool handToUnprivilegedUser(const QString &folder, const QString &parent);

class PostgresServer
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer &) = delete;
    PostgresServer &operator=(const PostgresServer &) = delete;

    // Makes the cluster and starts the server; false with the reason in
    // error() when that fails.
    bool start();
    // Fast shutdown (SIGINT: open connections are ended) and a start again
    // on the same port; start() after stop() is the restart.
    void stop();
    bool running() const;

    quint16 port() const { return _port; }
    // postgresql://varnu@127.0.0.1:PORT/varnu
    QString url() const;
    QString error() const { return _error; }
    QString log() const { return _log; }

    // Runs one SQL text with psql in the database; false on an error.
    bool sql(const QString &text, const QString &database = QStringLiteral("varnu"));

private:
    bool _run(const QString &program, const QStringList &arguments);

    QTemporaryDir _root;
    QString _bin;
    QString _data;
    quint16 _port = 0;
    bool _made = false;
    bool _created = false;
    QProcess _server;
    QString _error;
    QString _log;
};

} // namespace varnu::testing
