#pragma once

// An HTTP server on 127.0.0.1 for unit tests of code that downloads or
// calls the service: each path answers a fixed status, content type and
// body, one request per connection. A held route sends its head and the
// first half of its body, and the rest only when released, so a test can
// look at a request while it waits.
//
// HTTPS by default, with a certificate from a certificate authority of its
// own (devhost's), made in a temporary folder; the program's HTTP session
// trusts it when the test sets HttpSession::extraCaVariable to caPath()
// before the session's first use. Servers made from one LoopbackTls share
// their authority. Plain HTTP on request.

#include "tools/devhost/certificate_authority.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <memory>

// A server certificate for 127.0.0.1 and the authority that signed it,
// kept in (or loaded from) a folder.
struct LoopbackTls
{
    QString caPath;
    QSslConfiguration server;
};

inline LoopbackTls makeLoopbackTls(const QString &folder)
{
    const ServerIdentity identity = loadOrCreateServerIdentity(folder);
    QSslConfiguration server = QSslConfiguration::defaultConfiguration();
    server.setLocalCertificateChain({identity.serverCertificate, identity.caCertificate});
    server.setPrivateKey(identity.serverKey);
    server.setPeerVerifyMode(QSslSocket::VerifyNone);
    return LoopbackTls{identity.caCertificatePath, server};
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

    enum class Scheme { Https, Http };

    // HTTPS with an authority of its own, or plain HTTP.
    explicit LoopbackHttpServer(Scheme scheme = Scheme::Https)
    {
        if (scheme == Scheme::Https) {
            _ownState = std::make_unique<QTemporaryDir>();
            const LoopbackTls tls = makeLoopbackTls(_ownState->path());
            _caPath = tls.caPath;
            _start(&tls.server);
        } else {
            _start(nullptr);
        }
    }

    // HTTPS with the given certificate.
    explicit LoopbackHttpServer(const LoopbackTls &tls) : _caPath(tls.caPath) { _start(&tls.server); }

    // The authority's certificate (PEM) of an HTTPS server.
    QString caPath() const { return _caPath; }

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
    void _start(const QSslConfiguration *tls)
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

    std::unique_ptr<QTemporaryDir> _ownState;
    QString _caPath;
    QTcpServer *_server = nullptr;
    QString _scheme;
    QMap<QString, Route> _routes;
    QMap<QTcpSocket *, QByteArray> _buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> _held;
};
