#include "host/network/http1_reply.h"

#include "host/network/http_response.h"

#include <QNetworkProxyFactory>
#include <QSslSocket>

#include <algorithm>

using namespace std::chrono;

namespace {

// A chunk-size line is a hexadecimal number and optional extensions.
constexpr qint64 maxChunkLineBytes = 1024;
// How much of the body is moved per pass when the owner set no buffer size.
constexpr qint64 passBytes = 256 * 1024;
// What the connection itself may hold that nobody read yet.
constexpr qint64 socketBufferBytes = 64 * 1024;

bool isHttps(const QUrl &url)
{
    return url.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0;
}

int defaultPort(const QUrl &url)
{
    return isHttps(url) ? 443 : 80;
}

QByteArray hostHeader(const QUrl &url)
{
    QByteArray host = url.host(QUrl::FullyEncoded).toLatin1();
    if (host.contains(':')) {
        host = '[' + host + ']';  // an IPv6 address
    }
    if (url.port() != -1 && url.port() != defaultPort(url)) {
        host += ':' + QByteArray::number(url.port());
    }
    return host;
}

QNetworkProxy proxyFor(const QNetworkAccessManager *session, const QUrl &url)
{
    if (session && session->proxy().type() != QNetworkProxy::DefaultProxy) {
        return session->proxy();
    }
    for (const QNetworkProxy &proxy : QNetworkProxyFactory::proxyForQuery(QNetworkProxyQuery(url))) {
        switch (proxy.type()) {
        case QNetworkProxy::NoProxy:
        case QNetworkProxy::DefaultProxy:
            return QNetworkProxy(QNetworkProxy::NoProxy);
        case QNetworkProxy::HttpProxy:
        case QNetworkProxy::Socks5Proxy:
            return proxy;
        default:
            break;  // a caching proxy cannot tunnel a connection
        }
    }
    return QNetworkProxy(QNetworkProxy::NoProxy);
}

QString durationText(milliseconds span)
{
    const qint64 ms = span.count();
    return ms % 1000 == 0 ? QStringLiteral("%1 s").arg(ms / 1000) : QStringLiteral("%1 ms").arg(ms);
}

bool hasLineBreak(const QByteArray &bytes)
{
    return bytes.contains('\r') || bytes.contains('\n');
}

} // namespace

QTcpSocket *Http1ConnectionPool::take(const QString &origin)
{
    auto found = _idle.find(origin);
    while (found != _idle.end() && !found->isEmpty()) {
        QPointer<QTcpSocket> socket = found->takeLast();
        if (!socket) {
            continue;
        }
        // The keeper holds the pool's connections and its idle timer.
        delete socket->findChild<QObject *>(QStringLiteral("keeper"), Qt::FindDirectChildrenOnly);
        if (socket->state() == QAbstractSocket::ConnectedState && socket->bytesAvailable() == 0) {
            return socket;
        }
        socket->abort();
        socket->deleteLater();
    }
    return nullptr;
}

void Http1ConnectionPool::keep(const QString &origin, QTcpSocket *socket)
{
    QList<QPointer<QTcpSocket>> &idle = _idle[origin];
    idle.removeAll(nullptr);
    if (idle.size() >= perOrigin) {
        socket->abort();
        socket->deleteLater();
        return;
    }
    auto *keeper = new QObject(socket);
    keeper->setObjectName(QStringLiteral("keeper"));
    const auto drop = [socket] {
        socket->abort();
        socket->deleteLater();  // the pool's pointer to it becomes null
    };
    // An idle connection the server closes, or writes to, is of no more use.
    QObject::connect(socket, &QAbstractSocket::disconnected, keeper, drop);
    QObject::connect(socket, &QIODevice::readyRead, keeper, drop);
    QObject::connect(socket, &QAbstractSocket::errorOccurred, keeper, drop);
    auto *timer = new QTimer(keeper);
    timer->setSingleShot(true);
    QObject::connect(timer, &QTimer::timeout, keeper, drop);
    timer->start(idleTime);
    idle.append(socket);
}

Http1Reply::Http1Reply(QNetworkAccessManager *session, Http1ConnectionPool &pool,
                       QNetworkAccessManager::Operation operation, const QNetworkRequest &request, QByteArray verb,
                       QByteArray body, const Limits &limits)
    : QNetworkReply(session), _session(session), _pool(pool), _verb(std::move(verb)), _requestBody(std::move(body)),
      _limits(limits), _startedAt(steady_clock::now()), _lastTraffic(_startedAt)
{
    setRequest(request);
    setUrl(request.url());
    setOperation(operation);
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
    _timer.setSingleShot(true);
    connect(&_timer, &QTimer::timeout, this, &Http1Reply::_onTimer);
    _armTimer();
    // Nothing happens before the caller has connected to the reply.
    QMetaObject::invokeMethod(this, &Http1Reply::_start, Qt::QueuedConnection);
}

Http1Reply::~Http1Reply()
{
    _releaseSocket(false);
}

QString Http1Reply::headTooLargeText(qint64 maxHeadBytes)
{
    return QStringLiteral("answer head larger than ") + sizeNotation(maxHeadBytes);
}

QString Http1Reply::noCompleteAnswerText(milliseconds limit)
{
    return QStringLiteral("no complete answer within ") + durationText(limit);
}

QString Http1Reply::silenceText(milliseconds timeout)
{
    const qint64 ms = timeout.count();
    const QString span = ms % 1000 == 0 ? QStringLiteral("%1 second%2").arg(ms / 1000).arg(ms == 1000 ? "" : "s")
                                        : QStringLiteral("%1 ms").arg(ms);
    return QStringLiteral("Timed out: no data for %1").arg(span);
}

QString Http1Reply::_origin() const
{
    const QUrl target = url();
    const QNetworkProxy proxy = proxyFor(_session, target);
    QString origin = target.scheme().toLower() + QStringLiteral("://") + target.host().toLower() + QLatin1Char(':') +
                     QString::number(target.port(defaultPort(target)));
    if (proxy.type() != QNetworkProxy::NoProxy) {
        origin += QStringLiteral(" via %1:%2").arg(proxy.hostName()).arg(proxy.port());
    }
    return origin;
}

void Http1Reply::_start()
{
    if (isFinished()) {
        return;
    }
    const QUrl target = url();
    const QString scheme = target.scheme().toLower();
    if (!target.isValid() || target.host().isEmpty() || (scheme != QLatin1String("http") && !isHttps(target))) {
        _fail(ProtocolUnknownError, QStringLiteral("Protocol \"%1\" is unknown").arg(scheme));
        return;
    }
    _stage = Stage::Connecting;
    // A repeat after a kept connection failed takes a new one.
    if (QTcpSocket *kept = _retried ? nullptr : _pool.take(_origin())) {
        _reusedSocket = true;
        _connectSocket(kept);
        _send();
        return;
    }
    _reusedSocket = false;
    QTcpSocket *socket = nullptr;
    if (isHttps(target)) {
        auto *tls = new QSslSocket();
        tls->setSslConfiguration(request().sslConfiguration());
        socket = tls;
    } else {
        socket = new QTcpSocket();
    }
    socket->setProxy(proxyFor(_session, target));
    socket->setReadBufferSize(socketBufferBytes);
    _connectSocket(socket);
    const quint16 port = quint16(target.port(defaultPort(target)));
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        connect(tls, &QSslSocket::encrypted, this, &Http1Reply::_send);
        tls->connectToHostEncrypted(target.host(), port);
    } else {
        connect(socket, &QAbstractSocket::connected, this, &Http1Reply::_send);
        socket->connectToHost(target.host(), port);
    }
}

void Http1Reply::_connectSocket(QTcpSocket *socket)
{
    _socket = socket;
    connect(socket, &QIODevice::readyRead, this, &Http1Reply::_read);
    connect(socket, &QAbstractSocket::errorOccurred, this, &Http1Reply::_onSocketError);
    connect(socket, &QAbstractSocket::disconnected, this, &Http1Reply::_onSocketError);
    connect(socket, &QIODevice::bytesWritten, this, [this](qint64 written) {
        _lastTraffic = steady_clock::now();
        _uploaded += written;
        if (_uploadTotal > 0) {
            Q_EMIT uploadProgress(std::clamp(_uploaded, qint64(0), _uploadTotal), _uploadTotal);
        }
    });
    if (auto *tls = qobject_cast<QSslSocket *>(socket)) {
        connect(tls, &QSslSocket::sslErrors, this, [this](const QList<QSslError> &errors) {
            // Not ignored: the handshake fails and so does the request.
            if (_session) {
                Q_EMIT _session->sslErrors(this, errors);
            }
            Q_EMIT sslErrors(errors);
        });
    }
}

void Http1Reply::_send()
{
    if (isFinished() || !_socket) {
        return;
    }
    const QUrl target = url();
    QByteArray path = target.toEncoded(QUrl::RemoveScheme | QUrl::RemoveAuthority | QUrl::RemoveFragment);
    if (path.isEmpty()) {
        path = "/";
    }
    QByteArray head = _verb + ' ' + path + " HTTP/1.1\r\nHost: " + hostHeader(target) + "\r\n";
    bool hasUserAgent = false;
    for (const QByteArray &name : request().rawHeaderList()) {
        const QByteArray lower = name.toLower();
        if (lower == "host" || lower == "content-length" || lower == "connection" || lower == "transfer-encoding") {
            continue;
        }
        const QByteArray value = request().rawHeader(name);
        if (hasLineBreak(name) || hasLineBreak(value)) {
            _fail(ProtocolInvalidOperationError, QStringLiteral("Invalid header: ") + QString::fromLatin1(name));
            return;
        }
        hasUserAgent = hasUserAgent || lower == "user-agent";
        head += name + ": " + value + "\r\n";
    }
    if (!hasUserAgent) {
        head += "User-Agent: Mozilla/5.0\r\n";
    }
    if (!_requestBody.isEmpty() || _verb == "POST" || _verb == "PUT") {
        head += "Content-Length: " + QByteArray::number(_requestBody.size()) + "\r\n";
    }
    head += "Connection: keep-alive\r\n\r\n";

    _stage = Stage::Head;
    _headBytes = 0;
    _headScanned = 0;
    _pending.clear();
    _uploadTotal = _requestBody.size();
    _uploaded = -head.size();  // progress counts the body only
    _socket->write(head);
    if (!_requestBody.isEmpty()) {
        _socket->write(_requestBody);
    }
    _read();  // an answer already waiting
}

void Http1Reply::_queueRead()
{
    if (!_readQueued) {
        _readQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this] {
                _readQueued = false;
                _read();
            },
            Qt::QueuedConnection);
    }
}

void Http1Reply::_read()
{
    if (isFinished() || !_socket) {
        return;
    }
    _lastTraffic = steady_clock::now();
    bool more = true;
    while (more && !isFinished() && _socket) {
        switch (_stage) {
        case Stage::Head:
            more = _readHead();
            break;
        case Stage::Body:
        case Stage::ChunkSize:
        case Stage::ChunkData:
        case Stage::ChunkEnd:
        case Stage::Trailer:
            more = _readBody();
            break;
        case Stage::Connecting:
        case Stage::Done:
            more = false;
            break;
        }
    }
}

bool Http1Reply::_readHead()
{
    // Never more than one byte past the limit is held, whatever is sent.
    const qint64 room = _limits.maxHeadBytes + 1 - _headBytes - _pending.size();
    if (room > 0) {
        _pending += _socket->read(room);
    }
    // The head ends with an empty line (CRLF or a bare LF, as servers send).
    // The search goes on where the last one stopped.
    qsizetype end = -1;
    for (qsizetype i = _pending.indexOf('\n', std::max<qsizetype>(0, _headScanned - 3)); i >= 0;
         i = _pending.indexOf('\n', i + 1)) {
        const bool firstLine = i == 0 || (i == 1 && _pending[0] == '\r');
        if (firstLine) {
            continue;  // empty lines before the status line are skipped
        }
        if (i + 1 < _pending.size() && _pending[i + 1] == '\n') {
            end = i + 2;
            break;
        }
        if (i + 2 < _pending.size() && _pending[i + 1] == '\r' && _pending[i + 2] == '\n') {
            end = i + 3;
            break;
        }
    }
    if (end < 0 || _headBytes + end > _limits.maxHeadBytes) {
        _headScanned = _pending.size();
        if (_headBytes + _pending.size() > _limits.maxHeadBytes) {
            _failForLimit(headTooLargeText(_limits.maxHeadBytes));
        }
        return false;
    }
    const QByteArray head = _pending.left(end);
    _pending.remove(0, end);
    _headScanned = 0;
    _headBytes += end;
    return _takeHead(head);
}

bool Http1Reply::_takeHead(const QByteArray &head)
{
    QList<QByteArray> lines = head.split('\n');
    for (QByteArray &line : lines) {
        if (line.endsWith('\r')) {
            line.chop(1);
        }
    }
    while (!lines.isEmpty() && lines.first().isEmpty()) {
        lines.removeFirst();
    }
    const QByteArray statusLine = lines.value(0);
    const QList<QByteArray> parts = statusLine.split(' ');
    bool numeric = false;
    const int status = parts.value(1).toInt(&numeric);
    if (!statusLine.startsWith("HTTP/1.") || parts.value(1).size() != 3 || !numeric || status < 100) {
        _fail(ProtocolFailure, QStringLiteral("Invalid HTTP answer: ") + QString::fromLatin1(statusLine.left(80)));
        return false;
    }
    const QByteArray reason = parts.size() > 2 ? statusLine.mid(parts[0].size() + parts[1].size() + 2) : QByteArray();
    QList<QPair<QByteArray, QByteArray>> headers;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray &line = lines[i];
        if (line.isEmpty()) {
            continue;
        }
        if ((line[0] == ' ' || line[0] == '\t') && !headers.isEmpty()) {
            headers.last().second += ' ' + line.trimmed();  // a folded line
            continue;
        }
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0) {
            _fail(ProtocolFailure, QStringLiteral("Invalid HTTP header line: ") + QString::fromLatin1(line.left(80)));
            return false;
        }
        headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    const auto headerValue = [&headers](const QByteArray &name) {
        QByteArray joined;
        for (const auto &[key, value] : headers) {
            if (key.compare(name, Qt::CaseInsensitive) == 0) {
                joined += (joined.isEmpty() ? "" : ", ") + value;
            }
        }
        return joined;
    };

    if (status < 200) {
        if (status == 101) {
            _fail(ProtocolFailure, QStringLiteral("Unexpected protocol switch"));
            return false;
        }
        return true;  // an interim answer: the real one follows
    }

    static constexpr int redirects[] = {301, 302, 303, 307, 308};
    const QByteArray location = headerValue("location");
    if (std::find(std::begin(redirects), std::end(redirects), status) != std::end(redirects) && !location.isEmpty()) {
        _keepAlive = false;
        const QUrl target = url().resolved(QUrl::fromEncoded(location));
        const QVariant attribute = request().attribute(QNetworkRequest::RedirectPolicyAttribute);
        const auto policy = attribute.isValid() ? QNetworkRequest::RedirectPolicy(attribute.toInt())
                            : _session          ? _session->redirectPolicy()
                                                : QNetworkRequest::NoLessSafeRedirectPolicy;
        if (policy != QNetworkRequest::ManualRedirectPolicy) {
            if (!target.isValid()) {
                _fail(ProtocolFailure, QStringLiteral("Invalid redirect target: ") + QString::fromLatin1(location));
                return false;
            }
            if (++_redirects > request().maximumRedirectsAllowed()) {
                _fail(TooManyRedirectsError, QStringLiteral("Too many redirects"));
                return false;
            }
            const bool sameOrigin = target.scheme().compare(url().scheme(), Qt::CaseInsensitive) == 0 &&
                                    target.host().compare(url().host(), Qt::CaseInsensitive) == 0 &&
                                    target.port(defaultPort(target)) == url().port(defaultPort(url()));
            const bool lessSafe = isHttps(url()) && !isHttps(target);
            if (lessSafe || (policy == QNetworkRequest::SameOriginRedirectPolicy && !sameOrigin)) {
                _fail(InsecureRedirectError, QStringLiteral("Insecure redirect"));
                return false;
            }
            if (status == 303 || ((status == 301 || status == 302) && _verb == "POST")) {
                if (_verb != "HEAD") {
                    _verb = "GET";
                }
                _requestBody.clear();
                QNetworkRequest changed = request();
                changed.setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
                setRequest(changed);
            }
            _releaseSocket(false);
            setUrl(target);
            Q_EMIT redirected(target);
            if (!isFinished()) {
                _retried = false;
                _start();
            }
            return false;
        }
        setAttribute(QNetworkRequest::RedirectionTargetAttribute, target);
    }

    setAttribute(QNetworkRequest::HttpStatusCodeAttribute, status);
    setAttribute(QNetworkRequest::HttpReasonPhraseAttribute, reason);
    QList<QByteArray> names;
    for (const auto &[name, value] : headers) {
        if (!names.contains(name.toLower())) {
            names.append(name.toLower());
            setRawHeader(name, headerValue(name));
        }
    }

    const QByteArray connection = headerValue("connection").toLower();
    _keepAlive = statusLine.startsWith("HTTP/1.1") ? !connection.contains("close") : connection.contains("keep-alive");
    const QByteArray transfer = headerValue("transfer-encoding").toLower();
    const QByteArray length = headerValue("content-length");
    _announced.reset();
    if (_verb == "HEAD" || status == 204 || status == 304) {
        _framing = Framing::None;
    } else if (transfer.trimmed().endsWith("chunked")) {
        _framing = Framing::Chunked;
    } else if (!length.isEmpty()) {
        bool valid = false;
        const qint64 announced = length.toLongLong(&valid);
        if (!valid || announced < 0) {
            _fail(ProtocolFailure, QStringLiteral("Invalid Content-Length: ") + QString::fromLatin1(length.left(80)));
            return false;
        }
        _framing = Framing::Length;
        _bodyLeft = announced;
        _announced = announced;
    } else {
        _framing = Framing::UntilClose;
        _keepAlive = false;
    }

    Q_EMIT metaDataChanged();
    if (isFinished()) {
        return false;
    }
    if (_framing == Framing::None || (_framing == Framing::Length && _bodyLeft == 0)) {
        _complete();
        return false;
    }
    _stage = _framing == Framing::Chunked ? Stage::ChunkSize : Stage::Body;
    return true;
}

bool Http1Reply::_readBody()
{
    // Room left in the owner's buffer: beyond it, reading pauses.
    const qint64 unread = _body.size() - _bodyOffset;
    const qint64 room = readBufferSize() > 0 ? readBufferSize() - unread : passBytes;
    if (room <= 0) {
        return false;
    }
    if (_framing == Framing::Chunked) {
        return _readChunked();
    }
    qint64 wanted = room;
    if (_framing == Framing::Length) {
        wanted = std::min(wanted, _bodyLeft);
    }
    QByteArray bytes = _pending.left(wanted);
    _pending.remove(0, bytes.size());
    if (bytes.size() < wanted) {
        bytes += _socket->read(wanted - bytes.size());
    }
    if (bytes.isEmpty()) {
        return false;
    }
    if (_framing == Framing::Length) {
        _bodyLeft -= bytes.size();
    }
    _deliver(bytes);
    if (isFinished()) {
        return false;
    }
    if (_framing == Framing::Length && _bodyLeft == 0) {
        _complete();
        return false;
    }
    return _socket && (_socket->bytesAvailable() > 0 || !_pending.isEmpty());
}

bool Http1Reply::_readChunked()
{
    // One line of at most maxLine bytes from the pending bytes and the
    // connection, or none yet; a longer one fails the exchange.
    const auto takeLine = [this](qint64 maxLine, const auto &tooLong) -> std::optional<QByteArray> {
        qsizetype end = _pending.indexOf('\n');
        if (end < 0 && _pending.size() <= maxLine) {
            _pending += _socket->read(maxLine + 1 - _pending.size());
            end = _pending.indexOf('\n');
        }
        if (end < 0 || end > maxLine) {
            if (end > maxLine || _pending.size() > maxLine) {
                tooLong();
            }
            return std::nullopt;
        }
        QByteArray line = _pending.left(end);
        _pending.remove(0, end + 1);
        if (line.endsWith('\r')) {
            line.chop(1);
        }
        return line;
    };
    const auto badChunk = [this] { _fail(ProtocolFailure, QStringLiteral("Invalid chunked answer")); };

    switch (_stage) {
    case Stage::ChunkSize: {
        const std::optional<QByteArray> line = takeLine(maxChunkLineBytes, badChunk);
        if (!line) {
            return false;
        }
        bool valid = false;
        const QByteArray digits = line->left(line->indexOf(';')).trimmed();
        const qint64 size = digits.toLongLong(&valid, 16);
        if (!valid || size < 0 || digits.size() > 15) {
            badChunk();
            return false;
        }
        _chunkLeft = size;
        _stage = size == 0 ? Stage::Trailer : Stage::ChunkData;
        return true;
    }
    case Stage::ChunkData: {
        const qint64 unread = _body.size() - _bodyOffset;
        const qint64 room = readBufferSize() > 0 ? readBufferSize() - unread : passBytes;
        const qint64 wanted = std::min(room, _chunkLeft);
        QByteArray bytes = _pending.left(wanted);
        _pending.remove(0, bytes.size());
        if (bytes.size() < wanted) {
            bytes += _socket->read(wanted - bytes.size());
        }
        if (bytes.isEmpty()) {
            return false;
        }
        _chunkLeft -= bytes.size();
        if (_chunkLeft == 0) {
            _stage = Stage::ChunkEnd;
        }
        _deliver(bytes);
        return !isFinished();
    }
    case Stage::ChunkEnd: {
        const std::optional<QByteArray> line = takeLine(2, badChunk);
        if (!line) {
            return false;
        }
        if (!line->isEmpty()) {
            badChunk();
            return false;
        }
        _stage = Stage::ChunkSize;
        return true;
    }
    case Stage::Trailer: {
        // Trailer lines are header lines and count towards the head.
        const QString tooLarge = headTooLargeText(_limits.maxHeadBytes);
        const std::optional<QByteArray> line =
            takeLine(_limits.maxHeadBytes - _headBytes, [this, tooLarge] { _failForLimit(tooLarge); });
        if (!line) {
            return false;
        }
        _headBytes += line->size() + 2;
        if (_headBytes > _limits.maxHeadBytes) {
            _failForLimit(tooLarge);
            return false;
        }
        if (line->isEmpty()) {
            _complete();
            return false;
        }
        return true;
    }
    default:
        return false;
    }
}

void Http1Reply::_deliver(const QByteArray &bytes)
{
    _received += bytes.size();
    if (_bodyOffset > 0 && _bodyOffset >= _body.size() / 2) {
        _body.remove(0, _bodyOffset);
        _bodyOffset = 0;
    }
    _body += bytes;
    Q_EMIT readyRead();
    if (!isFinished()) {
        Q_EMIT downloadProgress(_received, _announced.value_or(-1));
    }
}

void Http1Reply::_complete()
{
    _stage = Stage::Done;
    const bool reusable = _keepAlive && _framing != Framing::UntilClose && _pending.isEmpty() && _socket &&
                          _socket->state() == QAbstractSocket::ConnectedState && _socket->bytesAvailable() == 0;
    _releaseSocket(reusable);
    _finish();
}

void Http1Reply::_onSocketError()
{
    if (isFinished() || !_socket) {
        return;
    }
    const QAbstractSocket::SocketError error = _socket->error();
    const bool closed = error == QAbstractSocket::RemoteHostClosedError ||
                        _socket->state() == QAbstractSocket::UnconnectedState;
    if (closed && _socket->bytesAvailable() > 0) {
        _read();  // what came before the end
        if (isFinished() || !_socket) {
            return;
        }
    }
    if (closed && _stage == Stage::Body && _framing == Framing::UntilClose && _pending.isEmpty() &&
        _socket->bytesAvailable() == 0) {
        _complete();
        return;
    }
    // A kept connection the server had closed meanwhile: once more on a new one.
    if (_reusedSocket && !_retried && _stage == Stage::Head && _headBytes == 0 && _pending.isEmpty()) {
        _retried = true;
        _releaseSocket(false);
        _start();
        return;
    }
    const QString text = _socket->errorString();
    switch (error) {
    case QAbstractSocket::ConnectionRefusedError:
        _fail(ConnectionRefusedError, QStringLiteral("Connection refused"));
        break;
    case QAbstractSocket::HostNotFoundError:
        _fail(HostNotFoundError, QStringLiteral("Host %1 not found").arg(url().host()));
        break;
    case QAbstractSocket::SslHandshakeFailedError:
        _fail(SslHandshakeFailedError, QStringLiteral("SSL handshake failed: ") + text);
        break;
    case QAbstractSocket::SocketTimeoutError:
        _fail(TimeoutError, text);
        break;
    case QAbstractSocket::ProxyConnectionRefusedError:
        _fail(ProxyConnectionRefusedError, text);
        break;
    case QAbstractSocket::ProxyNotFoundError:
        _fail(ProxyNotFoundError, text);
        break;
    case QAbstractSocket::ProxyAuthenticationRequiredError:
        _fail(ProxyAuthenticationRequiredError, text);
        break;
    case QAbstractSocket::ProxyConnectionClosedError:
    case QAbstractSocket::ProxyConnectionTimeoutError:
    case QAbstractSocket::ProxyProtocolError:
        _fail(UnknownProxyError, text);
        break;
    default:
        if (closed) {
            _fail(RemoteHostClosedError, QStringLiteral("Connection closed"));
        } else {
            _fail(UnknownNetworkError, text);
        }
        break;
    }
}

void Http1Reply::_fail(NetworkError code, const QString &text)
{
    if (isFinished()) {
        return;
    }
    _stage = Stage::Done;
    _releaseSocket(false);
    setError(code, text);
    Q_EMIT errorOccurred(code);
    _finish();
}

void Http1Reply::_failForLimit(const QString &text)
{
    if (isFinished()) {
        return;
    }
    setProperty(limitProperty, text);
    _fail(OperationCanceledError, text);
}

void Http1Reply::_releaseSocket(bool reusable)
{
    if (!_socket) {
        return;
    }
    QTcpSocket *socket = _socket;
    _socket = nullptr;
    socket->disconnect(this);
    if (reusable) {
        _pool.keep(_origin(), socket);
    } else {
        socket->abort();
        socket->deleteLater();
    }
}

void Http1Reply::_armTimer()
{
    const auto now = steady_clock::now();
    const auto due = std::min(_startedAt + _limits.answerTimeLimit, _lastTraffic + _limits.inactivityTimeout);
    _timer.start(std::max(milliseconds(0), duration_cast<milliseconds>(due - now) + milliseconds(1)));
}

void Http1Reply::_onTimer()
{
    if (isFinished()) {
        return;
    }
    const auto now = steady_clock::now();
    if (now >= _startedAt + _limits.answerTimeLimit) {
        _failForLimit(noCompleteAnswerText(_limits.answerTimeLimit));
    } else if (now >= _lastTraffic + _limits.inactivityTimeout) {
        _failForLimit(silenceText(_limits.inactivityTimeout));
    } else {
        _armTimer();  // traffic came meanwhile
    }
}

void Http1Reply::_finish()
{
    _timer.stop();
    setFinished(true);
    Q_EMIT finished();
}

void Http1Reply::abort()
{
    _fail(OperationCanceledError, QStringLiteral("Operation canceled"));
}

void Http1Reply::close()
{
    abort();
    QNetworkReply::close();
}

qint64 Http1Reply::bytesAvailable() const
{
    return _body.size() - _bodyOffset + QNetworkReply::bytesAvailable();
}

void Http1Reply::setReadBufferSize(qint64 size)
{
    QNetworkReply::setReadBufferSize(size);
    _queueRead();
}

qint64 Http1Reply::readData(char *data, qint64 maxSize)
{
    const qint64 count = std::min(maxSize, qint64(_body.size()) - _bodyOffset);
    if (count <= 0) {
        return isFinished() ? -1 : 0;
    }
    memcpy(data, _body.constData() + _bodyOffset, size_t(count));
    _bodyOffset += count;
    if (_bodyOffset == _body.size()) {
        _body.clear();
        _bodyOffset = 0;
    }
    if (readBufferSize() > 0 && _socket && !isFinished()) {
        _queueRead();  // room again: go on reading what the connection holds
    }
    return count;
}
