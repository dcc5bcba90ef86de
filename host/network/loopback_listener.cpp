#include "host/network/loopback_listener.h"

#include <QCoro/QCoroSignal>
#include <QHostAddress>
#include <QTimer>

#include <stdexcept>

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    default: return "Status";
    }
}

QByteArray httpAnswer(int status, const QByteArray &contentType, const QByteArray &body)
{
    QByteArray answer = "HTTP/1.1 " + QByteArray::number(status) + ' ' + reasonPhrase(status) + "\r\n";
    answer += "Content-Type: " + contentType + "\r\n";
    answer += "Content-Length: " + QByteArray::number(body.size()) + "\r\n";
    answer += "Cache-Control: no-store\r\n";
    answer += "Connection: close\r\n\r\n";
    answer += body;
    return answer;
}

// Writes the answer and lets the connection live on its own until the
// peer has it. Whatever the peer still sends is read and dropped until the
// connection is closed shortly after the answer is out: closing a socket
// with unread input would reset the connection and could destroy the
// answer before the peer reads it. It is freed once closed, or after a
// grace period at the latest.
void sendAndClose(QTcpSocket *socket, const QByteArray &answer)
{
    socket->disconnect();
    socket->setParent(nullptr);
    QObject::connect(socket, &QAbstractSocket::readyRead, socket, [socket] { socket->readAll(); });
    QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
    QObject::connect(socket, &QAbstractSocket::bytesWritten, socket, [socket] {
        if (socket->bytesToWrite() == 0) {
            QTimer::singleShot(std::chrono::milliseconds(200), socket, [socket] {
                socket->readAll();
                socket->disconnectFromHost();
            });
        }
    });
    QTimer::singleShot(std::chrono::seconds(5), socket, [socket] {
        socket->abort();
        socket->deleteLater();
    });
    socket->readAll();
    socket->write(answer);
}

} // namespace

struct LoopbackListener::Connection
{
    QTcpSocket *socket = nullptr;
    // Owned by the connection, not by its socket (which is freed later):
    // when the connection goes, its deadline stops with it, so the time-out
    // can never run for a connection already dropped.
    QTimer deadline;
    LoopbackRequestReader reader;
};

LoopbackExchange::LoopbackExchange(LoopbackRequest request, QTcpSocket *socket)
    : _request(std::move(request)), _socket(socket)
{
}

LoopbackExchange::~LoopbackExchange()
{
    // Never answered: just close.
    if (_socket) {
        _socket->abort();
        _socket->deleteLater();
    }
}

void LoopbackExchange::respond(int status, const QByteArray &contentType, const QByteArray &body)
{
    if (!_socket || _socket->state() != QAbstractSocket::ConnectedState) {
        throw std::runtime_error("The browser closed the connection before it could be answered");
    }
    QTcpSocket *socket = _socket;
    _socket.clear();
    sendAndClose(socket, httpAnswer(status, contentType, body));
}

LoopbackListener::LoopbackListener(std::chrono::milliseconds headTimeout) : _headTimeout(headTimeout)
{
    connect(&_server, &QTcpServer::newConnection, this, &LoopbackListener::_accept);
}

LoopbackListener::~LoopbackListener()
{
    close();
}

void LoopbackListener::listen()
{
    if (!_server.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("Could not listen on 127.0.0.1: " + _server.errorString().toStdString());
    }
}

quint16 LoopbackListener::port() const
{
    return _server.serverPort();
}

bool LoopbackListener::isListening() const
{
    return _server.isListening();
}

void LoopbackListener::close()
{
    _server.close();
    const QList<Connection *> open = _connections;
    for (Connection *connection : open) {
        connection->socket->abort();
        _drop(connection);
    }
    _ready.clear();
}

void LoopbackListener::_accept()
{
    while (QTcpSocket *socket = _server.nextPendingConnection()) {
        auto *connection = new Connection;
        connection->socket = socket;
        connection->deadline.setSingleShot(true);
        _connections.append(connection);
        // A connection that does not finish its head in time is closed, so
        // a silent one can never hold the browser's request up.
        connect(&connection->deadline, &QTimer::timeout, this, [this, connection] {
            connection->socket->abort();
            _drop(connection);
        });
        connect(socket, &QTcpSocket::readyRead, this, [this, connection] { _read(connection); });
        connect(socket, &QTcpSocket::disconnected, this, [this, connection] { _drop(connection); });
        connection->deadline.start(_headTimeout);
        if (socket->bytesAvailable() > 0) {
            _read(connection);
        }
    }
}

void LoopbackListener::_read(Connection *connection)
{
    QTcpSocket *socket = connection->socket;
    // Read in pieces: the reader takes no more than it needs and stops
    // looking once the head is complete or refused.
    while (socket->bytesAvailable() > 0 && connection->reader.status() == LoopbackRequestReader::Status::NeedMore) {
        const QByteArray piece = socket->read(4096);
        connection->reader.feed(std::string_view(piece.constData(), std::size_t(piece.size())));
    }
    switch (connection->reader.status()) {
    case LoopbackRequestReader::Status::NeedMore:
        return;
    case LoopbackRequestReader::Status::Bad: {
        _connections.removeOne(connection);
        sendAndClose(socket, httpAnswer(400, "text/plain; charset=utf-8", "Bad Request"));
        delete connection;
        return;
    }
    case LoopbackRequestReader::Status::Complete: {
        _connections.removeOne(connection);
        socket->disconnect(this);
        _ready.push_back(std::make_unique<LoopbackExchange>(connection->reader.request(), socket));
        delete connection;
        Q_EMIT requestReady();
        return;
    }
    }
}

void LoopbackListener::_drop(Connection *connection)
{
    if (!_connections.removeOne(connection)) {
        return;
    }
    connection->socket->disconnect(this);
    connection->socket->deleteLater();
    delete connection;
}

QCoro::Task<std::unique_ptr<LoopbackExchange>> LoopbackListener::nextRequest()
{
    while (_ready.empty()) {
        co_await qCoro(this, &LoopbackListener::requestReady);
    }
    std::unique_ptr<LoopbackExchange> next = std::move(_ready.front());
    _ready.pop_front();
    co_return next;
}
