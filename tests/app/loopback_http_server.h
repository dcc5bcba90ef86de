#pragma once

// An HTTP server on 127.0.0.1 for unit tests of code that downloads or
// calls the service: each path answers a fixed status, content type and
// body, one request per connection. A held route sends its head and the
// first half of its body, and the rest only when released, so a test can
// look at a request while it waits. Plain HTTP, or HTTPS with a
// certificate from makeLoopbackTls.

#include <QByteArray>
#include <QFile>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QProcess>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslServer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <optional>

// A certificate for 127.0.0.1 that is its own authority, made by the
// openssl tool in a folder. The program's HTTP session trusts it when
// VARNU_EXTRA_CA_FILE names `certificatePath` before the session is first
// used.
struct LoopbackTls
{
    QString certificatePath;
    QSslConfiguration server;
};

// None when the openssl tool is missing or fails.
inline std::optional<LoopbackTls> makeLoopbackTls(const QString &folder)
{
    const QString certificatePath = folder + QStringLiteral("/loopback-cert.pem");
    const QString keyPath = folder + QStringLiteral("/loopback-key.pem");
    QProcess openssl;
    openssl.start(QStringLiteral("openssl"),
                  {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2",
                   "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-keyout", keyPath, "-out",
                   certificatePath});
    if (!openssl.waitForFinished(60000) || openssl.exitStatus() != QProcess::NormalExit || openssl.exitCode() != 0) {
        return std::nullopt;
    }
    QFile certificate(certificatePath);
    QFile key(keyPath);
    if (!certificate.open(QIODevice::ReadOnly) || !key.open(QIODevice::ReadOnly)) {
        return std::nullopt;
    }
    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificate(QSslCertificate(certificate.readAll(), QSsl::Pem));
    server.setPrivateKey(QSslKey(key.readAll(), QSsl::Ec, QSsl::Pem));
    server.setPeerVerifyMode(QSslSocket::VerifyNone);
    return LoopbackTls{certificatePath, server};
}

class LoopbackHttpServer : public QObject
{
public:
    struct Route
    {
        int status = 200;
        QByteArray contentType;  // empty: no Content-Type header
        QByteArray body;
        bool held = false;
    };

    // Plain HTTP, or HTTPS with the given server configuration.
    explicit LoopbackHttpServer(const std::optional<QSslConfiguration> &tls = std::nullopt)
    {
        if (tls) {
            auto *server = new QSslServer(this);
            server->setSslConfiguration(*tls);
            _server = server;
        } else {
            _server = new QTcpServer(this);
        }
        // Emitted once a connection is ready for use: for HTTPS, after the
        // handshake.
        connect(_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = _server->nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
                _read(socket);  // bytes that came with the handshake
            }
        });
        if (!_server->listen(QHostAddress::LocalHost, 0)) {
            qFatal("the loopback HTTP server cannot listen");
        }
        _scheme = tls ? QStringLiteral("https") : QStringLiteral("http");
    }

    // "127.0.0.1:<port>", as the service host is given.
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(_server->serverPort()); }
    QString url(const QString &path) const { return _scheme + QStringLiteral("://") + hostAndPort() + path; }
    void setRoute(const QString &path, const Route &route) { _routes.insert(path, route); }
    void clear()
    {
        _routes.clear();
        requested.clear();
    }

    // Sends the rest of every held answer and closes those connections;
    // requests that arrive later are answered whole.
    void release()
    {
        for (Route &route : _routes) {
            route.held = false;
        }
        for (const auto &[socket, rest] : std::as_const(_held)) {
            if (socket) {
                socket->write(rest);
                socket->disconnectFromHost();
            }
        }
        _held.clear();
    }

    // The paths requested so far, in order.
    QStringList requested;

private:
    void _read(QTcpSocket *socket)
    {
        QByteArray &buffer = _buffers[socket];
        buffer += socket->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0) {
            return;
        }
        const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
        _buffers.remove(socket);
        const QString path = QString::fromLatin1(requestLine.value(1));
        requested.append(path);
        const Route route = _routes.value(path, Route{404, "text/plain", "not found", false});
        QByteArray head = "HTTP/1.1 " + QByteArray::number(route.status) + " Status\r\n";
        if (!route.contentType.isEmpty()) {
            head += "Content-Type: " + route.contentType + "\r\n";
        }
        head += "Content-Length: " + QByteArray::number(route.body.size()) + "\r\nConnection: close\r\n\r\n";
        if (route.held) {
            const qsizetype half = route.body.size() / 2;
            socket->write(head + route.body.left(half));
            _held.append({QPointer<QTcpSocket>(socket), route.body.mid(half)});
            return;
        }
        socket->write(head + route.body);
        socket->disconnectFromHost();
    }

    QTcpServer *_server = nullptr;
    QString _scheme;
    QMap<QString, Route> _routes;
    QMap<QTcpSocket *, QByteArray> _buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> _held;
};
