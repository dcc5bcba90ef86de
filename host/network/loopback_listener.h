#pragma once

#include "host/network/loopback_request.h"

#include <QByteArray>
#include <QCoro/QCoroTask>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>

#include <chrono>
#include <deque>
#include <memory>

// One complete request received by the loopback listener, with the
// connection to answer it on.
class LoopbackExchange
{
public:
    LoopbackExchange(LoopbackRequest request, QTcpSocket *socket);
    ~LoopbackExchange();
    LoopbackExchange(const LoopbackExchange &) = delete;
    LoopbackExchange &operator=(const LoopbackExchange &) = delete;

    const LoopbackRequest &request() const { return _request; }

    // Sends the answer and closes the connection once it is written. The
    // connection outlives the listener until then. Throws when the
    // connection is already gone.
    void respond(int status, const QByteArray &contentType, const QByteArray &body);

private:
    LoopbackRequest _request;
    QPointer<QTcpSocket> _socket;
};

// A plain-HTTP listener on 127.0.0.1 for the browser's return from the
// sign-in page. Connections are read side by side, each by its own
// LoopbackRequestReader; complete requests are handed out one at a time in
// the order they completed. A connection whose head is malformed or too
// long is answered 400 and closed; one that has not sent a complete head
// within the head time-out is closed. None of them stops the listener.
class LoopbackListener : public QObject
{
    Q_OBJECT

public:
    static constexpr std::chrono::milliseconds defaultHeadTimeout{10000};

    explicit LoopbackListener(std::chrono::milliseconds headTimeout = defaultHeadTimeout);
    ~LoopbackListener() override;

    // Binds 127.0.0.1 on a port the system picks; throws with the server's
    // error when it cannot.
    void listen();
    quint16 port() const;
    bool isListening() const;

    // The next complete request, waiting for one when none is queued.
    QCoro::Task<std::unique_ptr<LoopbackExchange>> nextRequest();

    // Stops listening and drops every connection not yet handed out.
    void close();

Q_SIGNALS:
    void requestReady();

private:
    struct Connection;

    void _accept();
    void _read(Connection *connection);
    void _drop(Connection *connection);

    std::chrono::milliseconds _headTimeout;
    QTcpServer _server;
    QList<Connection *> _connections;
    std::deque<std::unique_ptr<LoopbackExchange>> _ready;
};
