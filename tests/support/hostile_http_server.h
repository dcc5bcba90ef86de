#pragma once

// An HTTPS server on 127.0.0.1 that answers every request in one hostile
// way: a head without end, a head just too large, a head or a body that
// trickles in one byte at a time. It never closes a connection itself, so
// whatever ends an exchange is the client's doing.
//
// Its certificate comes from an authority of its own (devhost's), made in
// a folder; a client trusts it through caPath().

#include "tools/devhost/certificate_authority.h"

#include <QByteArray>
#include <QHash>
#include <QHostAddress>
#include <QList>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QSslSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <memory>

class HostileHttpServer : public QObject
{
public:
    enum class Behaviour {
        EndlessHead,   // "200 OK", then header lines as fast as they are taken, for ever
        LargeHead,     // a complete head of headBytes, then a small body
        TrickleHead,   // "200 OK", then one byte of a header line per interval, for ever
        TrickleBody,   // a complete head announcing a body, then one body byte per interval
    };

    // The certificate is kept in tlsFolder (made there on first use, so
    // servers given one folder share their authority), or in a temporary
    // folder of its own.
    explicit HostileHttpServer(Behaviour behaviour, const QString &tlsFolder = {},
                               std::chrono::milliseconds interval = std::chrono::milliseconds(50))
        : _behaviour(behaviour), _interval(interval)
    {
        const ServerIdentity identity = loadOrCreateServerIdentity(tlsFolder.isEmpty() ? _state.path() : tlsFolder);
        _caPath = identity.caCertificatePath;
        QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
        tls.setLocalCertificateChain({identity.serverCertificate, identity.caCertificate});
        tls.setPrivateKey(identity.serverKey);
        tls.setPeerVerifyMode(QSslSocket::VerifyNone);
        _server.setSslConfiguration(tls);
        connect(&_server, &QTcpServer::pendingConnectionAvailable, this, [this] {
            while (QTcpSocket *socket = _server.nextPendingConnection()) {
                _accept(qobject_cast<QSslSocket *>(socket));
            }
        });
        if (!_server.listen(QHostAddress::LocalHost, 0)) {
            qFatal("the hostile HTTP server cannot listen");
        }
    }

    ~HostileHttpServer() override
    {
        // The connections go before the counters their signals update.
        for (QSslSocket *socket : _server.findChildren<QSslSocket *>()) {
            socket->disconnect(this);
        }
        for (QSslSocket *socket : findChildren<QSslSocket *>()) {
            socket->disconnect(this);
        }
    }

    // The size of the complete head that LargeHead sends (give or take a
    // few bytes), and the body after it.
    void setHeadBytes(qint64 bytes) { _headBytes = bytes; }
    void setBody(const QByteArray &body) { _body = body; }

    QString caPath() const { return _caPath; }
    QString hostAndPort() const { return QStringLiteral("127.0.0.1:%1").arg(_server.serverPort()); }
    QString url(const QString &path) const { return QStringLiteral("https://") + hostAndPort() + path; }

    // Bytes written to all connections so far, and connections the client
    // has closed.
    qint64 bytesSent() const { return _sent; }
    int connections() const { return _connections; }
    int closedByClient() const { return _closed; }

private:
    static constexpr qint64 backlog = 256 * 1024;  // written but not yet taken by the client

    void _accept(QSslSocket *socket)
    {
        ++_connections;
        connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
            ++_closed;
            _requests.remove(socket);
            socket->deleteLater();
        });
        connect(socket, &QIODevice::readyRead, socket, [this, socket] {
            QByteArray &request = _requests[socket];
            request += socket->readAll();
            if (request.contains("\r\n\r\n") && !socket->property("answering").toBool()) {
                socket->setProperty("answering", true);
                _answer(socket);
            }
        });
    }

    void _write(QSslSocket *socket, const QByteArray &bytes)
    {
        _sent += bytes.size();
        socket->write(bytes);
    }

    void _answer(QSslSocket *socket)
    {
        switch (_behaviour) {
        case Behaviour::EndlessHead: {
            _write(socket, "HTTP/1.1 200 OK\r\n");
            // Keeps a backlog queued: each time the client takes some, more follows.
            const auto more = [this, socket] {
                int line = 0;
                while (socket->state() == QAbstractSocket::ConnectedState && socket->encryptedBytesToWrite() +
                                                                                     socket->bytesToWrite() < backlog) {
                    _write(socket, "X-Filler-" + QByteArray::number(++line) + ": " + QByteArray(200, 'a') + "\r\n");
                }
            };
            connect(socket, &QSslSocket::encryptedBytesWritten, socket, more);
            more();
            break;
        }
        case Behaviour::LargeHead: {
            QByteArray head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                              QByteArray::number(_body.size()) + "\r\n";
            for (int line = 0; head.size() + 2 < _headBytes; ++line) {
                const QByteArray prefix = "X-Filler-" + QByteArray::number(line) + ": ";
                const qint64 fill = std::clamp<qint64>(_headBytes - 2 - head.size() - prefix.size() - 2, 1, 200);
                head += prefix + QByteArray(fill, 'a') + "\r\n";
            }
            _write(socket, head + "\r\n" + _body);
            break;
        }
        case Behaviour::TrickleHead:
            _write(socket, "HTTP/1.1 200 OK\r\nX-Slow: ");
            _trickle(socket, 'a');
            break;
        case Behaviour::TrickleBody:
            _write(socket, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 100000\r\n\r\n");
            _trickle(socket, ' ');
            break;
        }
    }

    void _trickle(QSslSocket *socket, char byte)
    {
        auto *timer = new QTimer(socket);
        connect(timer, &QTimer::timeout, socket, [this, socket, byte] { _write(socket, QByteArray(1, byte)); });
        timer->start(_interval);
    }

    Behaviour _behaviour;
    std::chrono::milliseconds _interval;
    qint64 _headBytes = 0;
    QByteArray _body = "{}";
    QTemporaryDir _state;
    QString _caPath;
    QSslServer _server;
    QHash<QTcpSocket *, QByteArray> _requests;
    qint64 _sent = 0;
    int _connections = 0;
    int _closed = 0;
};
