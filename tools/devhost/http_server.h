#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPair>
#include <QPointer>
#include <QSslConfiguration>
#include <QSslServer>
#include <QUrlQuery>

#include <functional>
#include <memory>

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

// A small HTTP/1.1 server over TLS: keep-alive connections, requests with
// a Content-Length body (no chunked uploads), one request at a time per
// connection. Malformed requests are answered 400 and the connection closed.
class HttpServer : public QObject
{
    Q_OBJECT

public:
    using Handler = std::function<HttpAnswer(const HttpRequest &)>;
    using Completion = std::function<void(const HttpRequest &, const HttpAnswer &)>;

    static constexpr qsizetype maxHeaderBytes = 64 * 1024;
    static constexpr qsizetype maxBodyBytes = 256 * 1024 * 1024;

    HttpServer(QSslConfiguration tls, Handler handler, Completion completion, QObject *parent = nullptr);

    bool listen(const QHostAddress &address, quint16 port);
    quint16 port() const { return _server.serverPort(); }
    QString errorString() const { return _server.errorString(); }

private:
    void _accept();

    QSslServer _server;
    Handler _handler;
    Completion _completion;
};
