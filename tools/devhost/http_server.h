#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>
#include <QUrlQuery>

#include <functional>
#include <memory>

struct ServerIdentity;

// One request as it arrived on the wire.
struct HttpRequest
{
    QByteArray method;
    QByteArray target;  // as sent: path and query
    QString path;       // decoded path without the query
    QUrlQuery query;
    QList<QPair<QByteArray, QByteArray>> headers;  // in arrival order, names as sent
    QByteArray body;

    // The first header of that name (case-insensitive), or an empty array.
    QByteArray header(const QByteArray &name) const;
};

// What to do with a request.
struct HttpAnswer
{
    enum class Action {
        Respond,       // send the answer
        Close,         // close the connection without answering
        Truncate,      // send the head and half of the body, then close
    };

    // A body made piece by piece while it is sent, for answers too large
    // to hold in memory. It replaces `body`.
    struct Stream
    {
        qint64 size = 0;              // the length announced
        qint64 stopAt = -1;           // >= 0: send only this many bytes, then end the connection
        bool abortAtStop = false;     // end it with a reset instead of a clean close
        bool announceLength = true;   // false: no Content-Length; the close marks the end
        qint64 bytesPerSecond = 0;    // 0: as fast as the connection takes them
        std::function<QByteArray(qint64 offset, qint64 length)> produce;
    };

    int status = 200;
    QList<QPair<QByteArray, QByteArray>> headers;
    QByteArray body;
    std::shared_ptr<Stream> stream;
    int delayMs = 0;
    Action action = Action::Respond;

    static HttpAnswer json(int status, const QByteArray &body);
    static HttpAnswer text(int status, const QByteArray &contentType, const QByteArray &body);
};

// devhost's HTTPS server: the service's HTTP server (Boost.Beast, one
// thread) with devhost's request and answer types and its faults on top:
// answers held back, connections closed without an answer or half-way
// through one, and bodies made while they are sent, paced or cut off.
// Keep-alive connections; a request target that is not a path is answered
// 400 and the connection closed.
class HttpServer
{
public:
    using Handler = std::function<HttpAnswer(const HttpRequest &)>;
    // Called once an answer is due, after its delay, just before it is sent.
    using Completion = std::function<void(const HttpRequest &, const HttpAnswer &)>;

    static constexpr qsizetype maxHeaderBytes = 64 * 1024;
    static constexpr qsizetype maxBodyBytes = 256 * 1024 * 1024;

    HttpServer(const ServerIdentity &identity, Handler handler, Completion completion);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Listens on 127.0.0.1 (port 0: a free one); throws std::runtime_error
    // when it cannot.
    void listen(quint16 port);
    quint16 port() const;
    // Serves on this thread until SIGINT or SIGTERM.
    void run();

private:
    struct State;
    std::unique_ptr<State> _state;
};
