#include "http_server.h"

#include <QSslSocket>
#include <QTimer>
#include <QUrl>

#include <algorithm>
#include <optional>

QByteArray HttpRequest::header(const QByteArray &name) const
{
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0) {
            return value;
        }
    }
    return {};
}

HttpAnswer HttpAnswer::json(int status, const QByteArray &body)
{
    return text(status, "application/json; charset=utf-8", body);
}

HttpAnswer HttpAnswer::text(int status, const QByteArray &contentType, const QByteArray &body)
{
    HttpAnswer answer;
    answer.status = status;
    answer.headers.append(qMakePair(QByteArray("Content-Type"), contentType));
    answer.body = body;
    return answer;
}

namespace {

QByteArray reasonPhrase(int status)
{
    switch (status) {
    case 100: return "Continue";
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    default: return "Status";
    }
}

// One client connection: reads requests one at a time, hands each to the
// handler, writes the answer (after its delay), then reads the next.
class Connection : public QObject
{
public:
    Connection(QSslSocket *socket, const HttpServer::Handler &handler, const HttpServer::Completion &completion)
        : QObject(socket), _socket(socket), _handler(handler), _completion(completion)
    {
        connect(socket, &QSslSocket::readyRead, this, [this] { _process(); });
        connect(socket, &QSslSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QSslSocket::bytesWritten, this, [this] { _pump(); });
        connect(socket, &QSslSocket::encryptedBytesWritten, this, [this] { _pump(); });
        _process();
    }

private:
    enum class Parse { NeedMore, Ready, Bad };

    Parse _parse(HttpRequest &request, int &badStatus)
    {
        if (!_head) {
            const qsizetype end = _buffer.indexOf("\r\n\r\n");
            if (end < 0) {
                if (_buffer.size() > HttpServer::maxHeaderBytes) {
                    badStatus = 431;
                    return Parse::Bad;
                }
                return Parse::NeedMore;
            }
            if (end > HttpServer::maxHeaderBytes) {
                badStatus = 431;
                return Parse::Bad;
            }
            HttpRequest head;
            const QList<QByteArray> lines = _buffer.left(end).split('\n');
            const QList<QByteArray> requestLine = lines.first().trimmed().split(' ');
            if (requestLine.size() != 3 || !requestLine[2].startsWith("HTTP/1.") || requestLine[0].isEmpty()) {
                badStatus = 400;
                return Parse::Bad;
            }
            head.method = requestLine[0];
            head.target = requestLine[1];
            const QUrl url(QString::fromLatin1(head.target));
            if (!head.target.startsWith('/') || !url.isValid()) {
                badStatus = 400;
                return Parse::Bad;
            }
            head.path = url.path(QUrl::FullyDecoded);
            head.query = QUrlQuery(url.query(QUrl::FullyEncoded));
            for (qsizetype i = 1; i < lines.size(); ++i) {
                const QByteArray line = lines[i].trimmed();
                const qsizetype colon = line.indexOf(':');
                if (colon <= 0) {
                    badStatus = 400;
                    return Parse::Bad;
                }
                head.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
            }
            if (!head.header("Transfer-Encoding").isEmpty()) {
                badStatus = 411;
                return Parse::Bad;
            }
            bool ok = true;
            const QByteArray lengthText = head.header("Content-Length");
            const qint64 length = lengthText.isEmpty() ? 0 : lengthText.toLongLong(&ok);
            if (!ok || length < 0) {
                badStatus = 400;
                return Parse::Bad;
            }
            if (length > HttpServer::maxBodyBytes) {
                badStatus = 413;
                return Parse::Bad;
            }
            _buffer.remove(0, end + 4);
            _head = head;
            _bodyLength = length;
            if (head.header("Expect").compare("100-continue", Qt::CaseInsensitive) == 0) {
                _socket->write("HTTP/1.1 100 Continue\r\n\r\n");
            }
        }
        if (_buffer.size() < _bodyLength) {
            return Parse::NeedMore;
        }
        request = *_head;
        request.body = _buffer.left(_bodyLength);
        _buffer.remove(0, _bodyLength);
        _head.reset();
        _bodyLength = 0;
        return Parse::Ready;
    }

    void _process()
    {
        if (_busy || !_socket) {
            return;
        }
        _buffer += _socket->readAll();
        HttpRequest request;
        int badStatus = 400;
        switch (_parse(request, badStatus)) {
        case Parse::NeedMore:
            return;
        case Parse::Bad: {
            HttpAnswer answer = HttpAnswer::text(badStatus, "text/plain", reasonPhrase(badStatus) + "\n");
            _write(answer, true);
            _socket->disconnectFromHost();
            _buffer.clear();
            _busy = true;  // nothing more is read from this connection
            return;
        }
        case Parse::Ready:
            break;
        }
        _busy = true;
        const HttpAnswer answer = _handler(request);
        const bool close = request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
        QPointer<Connection> self(this);
        auto finish = [self, request, answer, close] {
            if (!self || !self->_socket) {
                return;
            }
            self->_completion(request, answer);
            switch (answer.action) {
            case HttpAnswer::Action::Close:
                self->_socket->abort();
                return;
            case HttpAnswer::Action::Truncate: {
                HttpAnswer head = answer;
                self->_write(head, true, head.body.size() / 2);
                self->_socket->disconnectFromHost();
                return;
            }
            case HttpAnswer::Action::Respond:
                break;
            }
            if (answer.stream) {
                self->_startStream(answer, close);
                return;
            }
            self->_write(answer, close);
            if (close) {
                self->_socket->disconnectFromHost();
                return;
            }
            self->_busy = false;
            // Requests that arrived meanwhile are waiting in the buffer.
            QTimer::singleShot(0, self, [self] {
                if (self) {
                    self->_process();
                }
            });
        };
        if (answer.delayMs > 0) {
            QTimer::singleShot(answer.delayMs, this, finish);
        } else {
            finish();
        }
    }

    // Streamed answers: the head now, the body as the socket drains.
    static constexpr qint64 streamBufferBytes = 1024 * 1024;
    static constexpr qint64 streamChunkBytes = 64 * 1024;

    void _startStream(const HttpAnswer &answer, bool close)
    {
        const HttpAnswer::Stream &stream = *answer.stream;
        _stream = answer.stream;
        _streamSent = 0;
        _streamClose = close || !stream.announceLength || stream.stopAt >= 0;
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        for (const auto &[name, value] : answer.headers) {
            out += name + ": " + value + "\r\n";
        }
        if (stream.announceLength) {
            out += "Content-Length: " + QByteArray::number(stream.size) + "\r\n";
        }
        out += _streamClose ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        out += "\r\n";
        _socket->write(out);
        _pump();
    }

    void _pump()
    {
        if (!_stream || !_socket || _pumpWaiting) {
            return;
        }
        const HttpAnswer::Stream &stream = *_stream;
        const qint64 end = stream.stopAt >= 0 ? std::min(stream.stopAt, stream.size) : stream.size;
        while (_streamSent < end && _socket->bytesToWrite() < streamBufferBytes) {
            qint64 length = std::min(streamChunkBytes, end - _streamSent);
            if (stream.bytesPerSecond > 0) {
                length = std::min(length, std::max<qint64>(1, stream.bytesPerSecond / 20));
            }
            _socket->write(stream.produce(_streamSent, length));
            _streamSent += length;
            if (stream.bytesPerSecond > 0 && _streamSent < end) {
                // Paced: the next piece after the time this one stands for.
                _pumpWaiting = true;
                QPointer<Connection> self(this);
                QTimer::singleShot(static_cast<int>(length * 1000 / stream.bytesPerSecond), this, [self] {
                    if (self) {
                        self->_pumpWaiting = false;
                        self->_pump();
                    }
                });
                return;
            }
        }
        if (_streamSent < end) {
            return;  // bytesWritten calls again
        }
        if (stream.stopAt >= 0 && stream.abortAtStop) {
            if (_socket->bytesToWrite() == 0 && _socket->encryptedBytesToWrite() == 0) {
                _stream.reset();
                // Not from inside the socket's own signal.
                QTimer::singleShot(0, _socket, [socket = _socket] {
                    if (socket) {
                        socket->abort();
                    }
                });
            }
            return;
        }
        _stream.reset();
        if (_streamClose) {
            _socket->disconnectFromHost();
            return;
        }
        _busy = false;
        QPointer<Connection> self(this);
        QTimer::singleShot(0, this, [self] {
            if (self) {
                self->_process();
            }
        });
    }

    // Writes the head and the body (or only its first bodyBytes bytes).
    void _write(const HttpAnswer &answer, bool close, qsizetype bodyBytes = -1)
    {
        QByteArray out = "HTTP/1.1 " + QByteArray::number(answer.status) + ' ' + reasonPhrase(answer.status) + "\r\n";
        for (const auto &[name, value] : answer.headers) {
            out += name + ": " + value + "\r\n";
        }
        out += "Content-Length: " + QByteArray::number(answer.body.size()) + "\r\n";
        out += close ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
        out += "\r\n";
        out += bodyBytes < 0 ? answer.body : answer.body.left(bodyBytes);
        _socket->write(out);
    }

    QPointer<QSslSocket> _socket;
    const HttpServer::Handler &_handler;
    const HttpServer::Completion &_completion;
    QByteArray _buffer;
    std::optional<HttpRequest> _head;
    qint64 _bodyLength = 0;
    bool _busy = false;
    std::shared_ptr<HttpAnswer::Stream> _stream;
    qint64 _streamSent = 0;
    bool _streamClose = false;
    bool _pumpWaiting = false;
};

} // namespace

HttpServer::HttpServer(QSslConfiguration tls, Handler handler, Completion completion, QObject *parent)
    : QObject(parent), _handler(std::move(handler)), _completion(std::move(completion))
{
    _server.setSslConfiguration(tls);
    _server.setHandshakeTimeout(10000);
    connect(&_server, &QTcpServer::pendingConnectionAvailable, this, &HttpServer::_accept);
}

bool HttpServer::listen(const QHostAddress &address, quint16 port)
{
    return _server.listen(address, port);
}

void HttpServer::_accept()
{
    while (QTcpSocket *pending = _server.nextPendingConnection()) {
        auto *socket = qobject_cast<QSslSocket *>(pending);
        if (!socket) {
            pending->deleteLater();
            continue;
        }
        new Connection(socket, _handler, _completion);
    }
}
