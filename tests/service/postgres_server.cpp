#include "postgres_server.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QTcpServer>

#include <csignal>
#include <pwd.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace varnu::testing {

namespace {

// The newest installed server's programs (Debian keeps them per version).
QString serverPrograms()
{
    const QDir versions(QStringLiteral("/usr/lib/postgresql"));
    QStringList names = versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name);
    std::sort(names.begin(), names.end(), [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    for (auto it = names.crbegin(); it != names.crend(); ++it) {
        const QString bin = versions.filePath(*it + QStringLiteral("/bin"));
        if (QFileInfo::exists(bin + QStringLiteral("/postgres"))) {
            return bin;
        }
    }
    return {};
}

bool runningAsRoot()
{
    return ::geteuid() == 0;
}

} // namespace

quint16 freeLoopbackPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QStringList asUnprivilegedUser(const QStringList &command)
{
    if (!runningAsRoot()) {
        return command;
    }
    return QStringList{QStringLiteral("setpriv"), QStringLiteral("--reuid=nobody"), QStringLiteral("--regid=nogroup"),
                       QStringLiteral("--clear-groups"), QStringLiteral("--")} +
           command;
}

bool handToUnprivilegedUser(const QString &folder, const QString &parent)
{
    if (!runningAsRoot()) {
        return true;
    }
    const passwd *nobody = ::getpwnam("nobody");
    return nobody && ::chmod(parent.toLocal8Bit().constData(), 0711) == 0 &&
           ::chown(folder.toLocal8Bit().constData(), nobody->pw_uid, nobody->pw_gid) == 0;
}

PostgresServer::PostgresServer()
{
    _bin = serverPrograms();
    _server.setProcessChannelMode(QProcess::MergedChannels);
    // The server ends with the test even when the test is killed.
    _server.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGINT); });
}

PostgresServer::~PostgresServer()
{
    stop();
}

bool PostgresServer::_run(const QString &program, const QStringList &arguments)
{
    const QStringList command = asUnprivilegedUser(QStringList{program} + arguments);
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.setWorkingDirectory(_root.path());
    process.start(command.first(), command.mid(1));
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        _error = command.join(QLatin1Char(' ')) + QStringLiteral(" failed: ") + QString::fromLocal8Bit(process.readAll());
        return false;
    }
    return true;
}

bool PostgresServer::start()
{
    if (_bin.isEmpty()) {
        _error = QStringLiteral("no PostgreSQL server under /usr/lib/postgresql (Debian's postgresql package)");
        return false;
    }
    if (!_made) {
        _data = _root.filePath(QStringLiteral("data"));
        QDir().mkpath(_data);
        if (!handToUnprivilegedUser(_data, _root.path())) {
            _error = QStringLiteral("could not hand the cluster's folder to the user nobody");
            return false;
        }
        if (!_run(_bin + QStringLiteral("/initdb"),
                  {QStringLiteral("-D"), _data, QStringLiteral("-U"), QStringLiteral("varnu"), QStringLiteral("-A"),
                   QStringLiteral("trust"), QStringLiteral("-E"), QStringLiteral("UTF8"), QStringLiteral("--no-sync"),
                   QStringLiteral("--no-instructions")})) {
            return false;
        }
        _port = freeLoopbackPort();
        _made = true;
    }
    const QStringList command =
        asUnprivilegedUser({_bin + QStringLiteral("/postgres"), QStringLiteral("-D"), _data, QStringLiteral("-p"), QString::number(_port), QStringLiteral("-c"),
                  QStringLiteral("listen_addresses=127.0.0.1"), QStringLiteral("-c"), QStringLiteral("unix_socket_directories="),
                  QStringLiteral("-c"), QStringLiteral("max_connections=200")});
    _server.setWorkingDirectory(_root.path());
    _server.start(command.first(), command.mid(1));
    QDeadlineTimer deadline(60000);
    while (!deadline.hasExpired() && _server.state() != QProcess::NotRunning) {
        _server.waitForReadyRead(100);
        _log += QString::fromLocal8Bit(_server.readAll());
        if (_log.contains(QStringLiteral("database system is ready to accept connections"))) {
            // The database the URL names, made once.
            if (!_created) {
                _created = sql(QStringLiteral("CREATE DATABASE varnu"), QStringLiteral("postgres"));
                return _created;
            }
            return true;
        }
    }
    _error = QStringLiteral("the PostgreSQL server did not start: ") + _log;
    return false;
}

void PostgresServer::stop()
{
    if (_server.state() == QProcess::NotRunning) {
        return;
    }
    ::kill(static_cast<pid_t>(_server.processId()), SIGINT);
    if (!_server.waitForFinished(60000)) {
        _server.kill();
        _server.waitForFinished(10000);
    }
    _log += QString::fromLocal8Bit(_server.readAll());
    // The next start's "ready" must be its own.
    _log += QStringLiteral("\n[stopped]\n");
    _log.replace(QStringLiteral("ready to accept connections"), QStringLiteral("ready (earlier run)"));
}

bool PostgresServer::running() const
{
    return _server.state() == QProcess::Running;
}

QString PostgresServer::url() const
{
    return QStringLiteral("postgresql://varnu@127.0.0.1:%1/varnu").arg(_port);
}

bool PostgresServer::sql(const QString &text, const QString &database)
{
    const QString psql = _bin + QStringLiteral("/psql");
    const QString program = QFileInfo::exists(psql) ? psql : QStringLiteral("psql");
    return _run(program, {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                          QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(_port),
                          QStringLiteral("-U"), QStringLiteral("varnu"), QStringLiteral("-d"), database,
                          QStringLiteral("-c"), text});
}

} // namespace varnu::testing
