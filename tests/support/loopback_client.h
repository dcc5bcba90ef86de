#pragma once

#include <QByteArray>
#include <QTcpSocket>
#include <QtTest>

#include <memory>

// A raw TCP client of the loopback listener that never blocks the event
// loop the listener runs on: it sends, then gathers the answer until the
// listener closes the connection.
class LoopbackClient
{
public:
    explicit LoopbackClient(quint16 port)
    {
        _socket = std::make_unique<QTcpSocket>();
        QObject::connect(_socket.get(), &QTcpSocket::readyRead, [this] { answer += _socket->readAll(); });
        _socket->connectToHost(QStringLiteral("127.0.0.1"), port);
    }

    bool connected()
    {
        return QTest::qWaitFor([this] { return _socket->state() == QAbstractSocket::ConnectedState; }, 5000);
    }

    void send(const QByteArray &bytes) { _socket->write(bytes); }

    // Waits until the other side has closed the connection.
    bool closedByPeer(int milliseconds = 5000)
    {
        return QTest::qWaitFor([this] { return _socket->state() == QAbstractSocket::UnconnectedState; },
                               milliseconds);
    }

    QAbstractSocket::SocketError error() const { return _socket->error(); }
    QTcpSocket &socket() { return *_socket; }

    QByteArray answer;

private:
    std::unique_ptr<QTcpSocket> _socket;
};
