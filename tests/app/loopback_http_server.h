#pragma once

// An HTTPS server on 127.0.0.1 for unit tests of code that downloads:
// each path answers a fixed status, content type and body, one request per
// connection. A held route sends its head and the first half of its body,
// and the rest only when released, so a test can look at a download while
// it runs.
//
// Its certificate comes from a certificate authority of its own, made in a
// temporary folder; the program's HTTP session trusts it when the test sets
// HttpSession::extraCaVariable to caPath() before the session's first use.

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
#include <QTemporaryDir>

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

    LoopbackHttpServer()
    {
        const ServerIdentity identity = loadOrCreateServerIdentity(_state.path());
        _caPath = identity.caCertificatePath;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain({identity.serverCertificate, identity.caCertificate});
        tls.setPrivateKey(identity.serverKey);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(tls);
        connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0)) {
            qFatal("the loopback HTTP server cannot listen");
        }
    }

    QString url(const QString &path) const { return QStringLiteral("https://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path); }
    QString caPath() const { return _caPath; }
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

    QTemporaryDir _state;
    QString _caPath;
    QSslServer _server;
    QMap<QString, Route> _routes;
    QMap<QTcpSocket *, QByteArray> _buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> _held;
};
