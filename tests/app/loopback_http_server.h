#pragma once

// A plain-HTTP server on 127.0.0.1 for unit tests of code that downloads:
// each path answers a fixed status, content type and body, one request per
// connection. A held route sends its head and the first half of its body,
// and the rest only when released, so a test can look at a download while
// it runs.

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QPointer>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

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
        connect(&_server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
                connect(socket, &QTcpSocket::readyRead, this, [this, socket] { _read(socket); });
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0)) {
            qFatal("the loopback HTTP server cannot listen");
        }
    }

    QString url(const QString &path) const { return QStringLiteral("http://127.0.0.1:%1%2").arg(_server.serverPort()).arg(path); }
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

    QTcpServer _server;
    QMap<QString, Route> _routes;
    QMap<QTcpSocket *, QByteArray> _buffers;
    QList<QPair<QPointer<QTcpSocket>, QByteArray>> _held;
};
