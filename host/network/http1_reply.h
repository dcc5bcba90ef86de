#pragma once

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

#include <chrono>
#include <optional>

// Connections kept open after an answer, for the next request to the same
// scheme, host and port. Each waits at most a while; one the server closes
// meanwhile is dropped.
class Http1ConnectionPool
{
public:
    static constexpr std::chrono::seconds idleTime{60};
    static constexpr int perOrigin = 6;

    // A connection to the origin kept from an earlier answer, or none.
    QTcpSocket *take(const QString &origin);
    // Keeps the connection for the origin; the pool then owns it.
    void keep(const QString &origin, QTcpSocket *socket);

private:
    QHash<QString, QList<QPointer<QTcpSocket>>> _idle;
};

// An HTTP/1.1 exchange over a TCP or TLS connection of its own, read by
// this code rather than by Qt's HTTP layer, so that every part of the
// answer is bounded while it arrives:
// - the head (status line, header lines, interim answers, and the trailer
//   lines of a chunked body) may hold at most maxHeadBytes: past it the
//   exchange is aborted with "answer head larger than <n>";
// - the whole exchange, redirects included, has answerTimeLimit: an answer
//   not complete by then is aborted with "no complete answer within <t>",
//   however steadily its bytes trickle in;
// - a connection that carries no byte either way for inactivityTimeout is
//   aborted with "Timed out: no data for <t>".
// Qt's own HTTP layer (Qt 6.4) collects the head one byte at a time in a
// buffer of its own with no limit and reports nothing to the reply until
// the blank line: a server sending header lines without end grows it for
// as long as the connection lasts.
//
// The body is kept in memory only up to the reply's read buffer size (when
// one is set): beyond it reading from the connection pauses until the
// owner has read. Bodies come with a Content-Length, chunked, or until the
// connection closes. Redirects follow the request's redirect policy.
// Certificates are checked as for any Qt request: errors are reported to
// the session's sslErrors signal and the connection is refused.
class Http1Reply final : public QNetworkReply
{
public:
    struct Limits
    {
        qint64 maxHeadBytes = 64 * 1024;
        std::chrono::milliseconds answerTimeLimit{std::chrono::seconds(60)};
        std::chrono::milliseconds inactivityTimeout{std::chrono::seconds(60)};
    };

    // The property on the reply that holds the text of a limit it was
    // ended for (a QString); absent when it ended otherwise.
    static constexpr const char *limitProperty = "varnuLimitFailure";

    Http1Reply(QNetworkAccessManager *session, Http1ConnectionPool &pool, QNetworkAccessManager::Operation operation,
               const QNetworkRequest &request, QByteArray verb, QByteArray body, const Limits &limits);
    ~Http1Reply() override;

    void abort() override;
    void close() override;
    qint64 bytesAvailable() const override;
    bool isSequential() const override { return true; }
    void setReadBufferSize(qint64 size) override;

    // Texts of the limits, as the failures name them.
    static QString headTooLargeText(qint64 maxHeadBytes);
    static QString noCompleteAnswerText(std::chrono::milliseconds limit);
    static QString silenceText(std::chrono::milliseconds timeout);

protected:
    qint64 readData(char *data, qint64 maxSize) override;

private:
    enum class Stage { Connecting, Head, Body, ChunkSize, ChunkData, ChunkEnd, Trailer, Done };
    enum class Framing { None, Length, Chunked, UntilClose };

    QString _origin() const;
    void _start();
    void _connectSocket(QTcpSocket *socket);
    void _send();
    void _read();
    void _queueRead();
    bool _readHead();
    bool _takeHead(const QByteArray &head);
    bool _followRedirect();
    bool _readBody();
    bool _readChunked();
    void _deliver(const QByteArray &bytes);
    void _complete();
    void _onSocketError();
    void _fail(NetworkError code, const QString &text);
    void _failForLimit(const QString &text);
    void _releaseSocket(bool reusable);
    void _armTimer();
    void _onTimer();
    void _finish();

    QPointer<QNetworkAccessManager> _session;
    Http1ConnectionPool &_pool;
    QByteArray _verb;
    QByteArray _requestBody;
    const Limits _limits;
    std::chrono::steady_clock::time_point _startedAt;
    std::chrono::steady_clock::time_point _lastTraffic;
    QTimer _timer;

    QTcpSocket *_socket = nullptr;
    bool _reusedSocket = false;
    bool _retried = false;
    int _redirects = 0;
    Stage _stage = Stage::Connecting;
    Framing _framing = Framing::None;
    qint64 _headBytes = 0;   // of every head read so far, interim ones included
    qint64 _headScanned = 0; // how much of the pending head was searched for its end
    QByteArray _pending;     // bytes read from the socket, not yet parsed
    qint64 _chunkLeft = 0;
    qint64 _bodyLeft = 0;
    qint64 _received = 0;
    std::optional<qint64> _announced;
    bool _keepAlive = true;
    QByteArray _body;         // delivered, not yet read by the owner
    qint64 _bodyOffset = 0;
    qint64 _uploadTotal = 0;
    qint64 _uploaded = 0;
    bool _readQueued = false;
};
