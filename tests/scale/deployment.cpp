#include "deployment.h"

#include "service/tls/certificate_authority.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>
#include <QTcpSocket>

#include <csignal>
#include <sys/prctl.h>

namespace varnu::testing {

namespace {

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// Whatever the run leaves behind, its processes end with it.
void endWithTheTest(QProcess &process)
{
    process.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
}

} // namespace

Deployment::Deployment(Options options) : _options(std::move(options))
{
    for (int i = 0; i < _options.instances; ++i) {
        _instances.push_back(std::make_unique<Instance>());
        _instances.back()->process.setProcessChannelMode(QProcess::MergedChannels);
        endWithTheTest(_instances.back()->process);
    }
    _proxy.setProcessChannelMode(QProcess::MergedChannels);
    endWithTheTest(_proxy);
}

Deployment::~Deployment()
{
    if (_proxy.state() != QProcess::NotRunning) {
        _proxy.terminate();
        _proxy.waitForFinished(10000);
    }
    for (auto &instance : _instances) {
        if (instance->process.state() != QProcess::NotRunning) {
            instance->process.terminate();
            instance->process.waitForFinished(10000);
        }
    }
}

QString Deployment::proxyUrl() const
{
    return QStringLiteral("https://127.0.0.1:%1").arg(_proxyPort);
}

QString Deployment::instanceUrl(int index) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(_instances.at(static_cast<std::size_t>(index))->port);
}

bool Deployment::waitFor(const std::function<bool()> &condition, int milliseconds)
{
    QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        // The instances write their logs to files: give them a moment.
        QThread::msleep(5);
    }
    return true;
}

QByteArray Deployment::output(int index)
{
    QFile log(_root.filePath(QStringLiteral("instance-%1.log").arg(index)));
    Instance &one = instance(index);
    if (log.open(QIODevice::ReadOnly)) {
        one.output = log.readAll();
    }
    return one.output;
}

int Deployment::served(int index, const QByteArray &exchange)
{
    const QByteArray text = output(index);
    int count = 0;
    for (qsizetype at = text.indexOf(exchange); at >= 0; at = text.indexOf(exchange, at + 1)) {
        if (at == 0 || text.at(at - 1) == '\n') {
            ++count;
        }
    }
    return count;
}

bool Deployment::start()
{
    if (!_root.isValid()) {
        _error = QStringLiteral("no temporary folder");
        return false;
    }
    if (!_database.start()) {
        _error = _database.error();
        return false;
    }
    // The key every instance signs with, made once as an administrator would.
    _keyFile = _root.filePath(QStringLiteral("signing.key"));
    QFile random(QStringLiteral("/dev/urandom"));
    if (!random.open(QIODevice::ReadOnly) || !writeFile(_keyFile, random.read(32))) {
        _error = QStringLiteral("could not make the signing key");
        return false;
    }
    for (int i = 0; i < instanceCount(); ++i) {
        if (!startInstance(i)) {
            return false;
        }
    }
    return _startProxy();
}

bool Deployment::startInstance(int index)
{
    Instance &one = instance(index);
    QStringList arguments{QStringLiteral("serve"),
                          QStringLiteral("--state"),
                          _root.filePath(QStringLiteral("instance-%1").arg(index)),
                          QStringLiteral("--listen"),
                          QStringLiteral("127.0.0.1:%1").arg(one.port),
                          QStringLiteral("--behind-proxy"),
                          QStringLiteral("--database"),
                          _database.url(),
                          QStringLiteral("--signing-key"),
                          _keyFile};
    for (const QString &url : _options.modelUrls) {
        arguments << QStringLiteral("--model-url") << url;
    }
    arguments << _options.serveArguments;
    // Into a file, not a pipe: a pipe nobody reads while a load runs would
    // fill up and stop the instance at its next log line.
    one.process.setStandardOutputFile(_root.filePath(QStringLiteral("instance-%1.log").arg(index)), QIODevice::Append);
    one.process.start(QStringLiteral(VARNU_BINARY_DIR "/service/varnu-service"), arguments);
    static const QRegularExpression listening(QStringLiteral("varnu-service listening on http://127\\.0\\.0\\.1:(\\d+)\n"));
    const qsizetype from = output(index).size();
    quint16 port = 0;
    waitFor([&] {
        const auto match = listening.match(QString::fromUtf8(output(index).mid(from)));
        if (match.hasMatch()) {
            port = match.captured(1).toUShort();
        }
        return port != 0 || one.process.state() == QProcess::NotRunning;
    });
    if (port == 0) {
        _error = QStringLiteral("instance %1 did not start: %2").arg(index).arg(QString::fromUtf8(output(index)));
        return false;
    }
    one.port = port;
    return true;
}

void Deployment::killInstance(int index)
{
    Instance &one = instance(index);
    one.process.kill();
    one.process.waitForFinished(10000);
    output(index);
}

bool Deployment::_startProxy()
{
    const QString folder = _root.filePath(QStringLiteral("nginx"));
    QDir().mkpath(folder + QStringLiteral("/temp"));
    const tls::ServerIdentity identity = tls::loadOrCreateServerIdentity(_root.filePath(QStringLiteral("tls")).toStdString());
    _caFile = QString::fromStdString(identity.caCertificatePath.string());
    const QString certificate = folder + QStringLiteral("/server.pem");
    const QString key = folder + QStringLiteral("/server.key");
    if (!writeFile(certificate, QByteArray::fromStdString(identity.serverCertificatePem + identity.caCertificatePem)) ||
        !writeFile(key, QByteArray::fromStdString(identity.serverKeyPem))) {
        _error = QStringLiteral("could not write the proxy's certificate");
        return false;
    }
    _proxyPort = freeLoopbackPort();
    QString upstreams;
    for (const auto &instance : _instances) {
        upstreams += QStringLiteral("        server 127.0.0.1:%1 max_fails=1 fail_timeout=2s;\n").arg(instance->port);
    }
    // As in docs/DEPLOYMENT.md, with everything in the run's folder.
    const QString config = QStringLiteral(R"(daemon off;
worker_processes %1;
pid %2/nginx.pid;
error_log %2/error.log warn;
worker_rlimit_nofile 20000;
events { worker_connections 8192; }
http {
    access_log off;
    client_body_temp_path %2/temp/body;
    proxy_temp_path %2/temp/proxy;
    fastcgi_temp_path %2/temp/fastcgi;
    uwsgi_temp_path %2/temp/uwsgi;
    scgi_temp_path %2/temp/scgi;
    upstream varnu {
%3        keepalive 64;
    }
    server {
        listen 127.0.0.1:%4 ssl;
        ssl_certificate %2/server.pem;
        ssl_certificate_key %2/server.key;
        ssl_protocols TLSv1.2 TLSv1.3;
        client_max_body_size 64m;
        location / {
            proxy_pass http://varnu;
            proxy_http_version 1.1;
            proxy_set_header Connection "";
            proxy_set_header Host $http_host;
            proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;
            proxy_set_header X-Forwarded-Proto https;
            proxy_next_upstream error timeout non_idempotent;
            proxy_read_timeout 70s;
            proxy_buffering off;
        }
    }
}
)")
                               .arg(_options.nginxWorkers)
                               .arg(folder, upstreams)
                               .arg(_proxyPort);
    const QString configFile = folder + QStringLiteral("/nginx.conf");
    if (!writeFile(configFile, config.toUtf8()) || !handToUnprivilegedUser(folder, _root.path()) ||
        !handToUnprivilegedUser(folder + QStringLiteral("/temp"), folder) ||
        !handToUnprivilegedUser(key, folder)) {
        _error = QStringLiteral("could not prepare the proxy's folder");
        return false;
    }
    const QStringList command = asUnprivilegedUser({QStringLiteral("/usr/sbin/nginx"), QStringLiteral("-p"), folder,
                                                    QStringLiteral("-e"), folder + QStringLiteral("/error.log"),
                                                    QStringLiteral("-c"), configFile});
    _proxy.start(command.first(), command.mid(1));
    const bool up = waitFor([this] {
        if (_proxy.state() == QProcess::NotRunning) {
            return true;
        }
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, _proxyPort);
        return probe.waitForConnected(200);
    });
    if (!up || _proxy.state() == QProcess::NotRunning) {
        QFile log(folder + QStringLiteral("/error.log"));
        log.open(QIODevice::ReadOnly);
        _error = QStringLiteral("nginx did not start: ") + QString::fromLocal8Bit(_proxy.readAll() + log.readAll());
        return false;
    }
    return true;
}

} // namespace varnu::testing
