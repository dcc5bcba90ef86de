#include "http_server.h"

#include "certificate_authority.h"

#include "service/net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <QUrl>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <string_view>

namespace service = varnu::service;
namespace asio = boost::asio;
namespace http = boost::beast::http;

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

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The largest piece of a streamed body made at once.
constexpr qint64 kPieceBytes = 64 * 1024;

QByteArray bytesOf(std::string_view text)
{
    return QByteArray(text.data(), static_cast<qsizetype>(text.size()));
}

std::string_view viewOf(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size()));
}

// devhost's view of a request, or none when its target is not a path.
std::optional<HttpRequest> toRequest(const service::Request &raw)
{
    HttpRequest request;
    request.method = bytesOf(raw.method_string());
    request.target = bytesOf(raw.target());
    const QUrl url(QString::fromLatin1(request.target));
    if (!request.target.startsWith('/') || !url.isValid()) {
        return std::nullopt;
    }
    request.path = url.path(QUrl::FullyDecoded);
    request.query = QUrlQuery(url.query(QUrl::FullyEncoded));
    for (const auto &field : raw) {
        request.headers.append({bytesOf(field.name_string()), bytesOf(field.value())});
    }
    request.body = bytesOf(raw.body());
    return request;
}

// The status line and the answer's own headers, in its order and spelling.
template <class Body>
void writeHead(http::response<Body> &message, const HttpAnswer &answer)
{
    message.version(11);
    message.result(static_cast<unsigned>(answer.status));
    if (http::int_to_status(static_cast<unsigned>(answer.status)) == http::status::unknown) {
        message.reason("Status");
    }
    for (const auto &[name, value] : answer.headers) {
        message.insert(viewOf(name), viewOf(value));
    }
}

// The answer with its body held; only its first bodyBytes bytes are sent
// when that is not negative, and then the connection is closed.
service::Reply heldReply(const HttpAnswer &answer, qsizetype bodyBytes = -1)
{
    service::StringResponse message;
    writeHead(message, answer);
    message.content_length(answer.body.size());
    message.body() = std::string(viewOf(bodyBytes < 0 ? answer.body : answer.body.left(bodyBytes)));
    if (bodyBytes >= 0) {
        message.keep_alive(false);
    }
    return service::Reply{std::move(message)};
}

// How far a streamed body has got.
struct Sending
{
    std::shared_ptr<const HttpAnswer::Stream> stream;
    qint64 end = 0;
    qint64 sent = 0;
    qint64 last = 0;  // the length of the piece sent last
};

asio::awaitable<std::optional<std::string>> nextPiece(std::shared_ptr<Sending> sending)
{
    const HttpAnswer::Stream &stream = *sending->stream;
    if (sending->sent >= sending->end) {
        co_return std::nullopt;
    }
    if (stream.bytesPerSecond > 0 && sending->last > 0) {
        // Paced: the next piece after the time the last one stands for.
        asio::steady_timer pause(co_await asio::this_coro::executor,
                                 std::chrono::milliseconds(sending->last * 1000 / stream.bytesPerSecond));
        co_await pause.async_wait(kNoThrow);
    }
    qint64 length = std::min(kPieceBytes, sending->end - sending->sent);
    if (stream.bytesPerSecond > 0) {
        length = std::min(length, std::max<qint64>(1, stream.bytesPerSecond / 20));
    }
    const QByteArray piece = stream.produce(sending->sent, length);
    sending->sent += length;
    sending->last = length;
    co_return std::string(viewOf(piece));
}

// The answer with its body made while it is sent.
service::Reply streamedReply(const HttpAnswer &answer, std::shared_ptr<const HttpAnswer::Stream> stream)
{
    service::StreamedResponse message;
    writeHead(message.head, answer);
    if (stream->announceLength) {
        message.head.content_length(static_cast<std::uint64_t>(stream->size));
    }
    const bool stops = stream->stopAt >= 0;
    if (stops) {
        message.head.keep_alive(false);
    }
    auto sending = std::make_shared<Sending>();
    sending->end = stops ? std::min(stream->stopAt, stream->size) : stream->size;
    sending->stream = std::move(stream);
    message.next = [sending] { return nextPiece(sending); };
    service::Reply reply{std::move(message)};
    reply.drop = stops && sending->stream->abortAtStop;
    return reply;
}

service::Reply toReply(const HttpAnswer &answer)
{
    switch (answer.action) {
    case HttpAnswer::Action::Close:
        return service::Reply{service::NoAnswer{}};
    case HttpAnswer::Action::Truncate:
        if (answer.stream) {
            // Half of the body as announced, then a clean close.
            auto half = std::make_shared<HttpAnswer::Stream>(*answer.stream);
            half->stopAt = half->size / 2;
            half->abortAtStop = false;
            return streamedReply(answer, std::move(half));
        }
        return heldReply(answer, answer.body.size() / 2);
    case HttpAnswer::Action::Respond:
        break;
    }
    return answer.stream ? streamedReply(answer, answer.stream) : heldReply(answer);
}

} // namespace

struct HttpServer::State
{
    Handler handler;
    Completion completion;
    std::shared_ptr<asio::ssl::context> tls;
    asio::io_context io{1};
    std::unique_ptr<service::HttpServer> server;  // after io: it goes first

    static asio::awaitable<service::Reply> exchange(State *state, std::optional<HttpRequest> request)
    {
        if (!request) {
            service::Reply refusal = heldReply(HttpAnswer::text(400, "text/plain", "Bad Request\n"));
            refusal.setKeepAlive(false);
            co_return refusal;
        }
        const HttpAnswer answer = state->handler(*request);
        if (answer.delayMs > 0) {
            asio::steady_timer delay(co_await asio::this_coro::executor, std::chrono::milliseconds(answer.delayMs));
            co_await delay.async_wait(kNoThrow);
        }
        state->completion(*request, answer);
        co_return toReply(answer);
    }
};

HttpServer::HttpServer(const ServerIdentity &identity, Handler handler, Completion completion)
    : _state(std::make_unique<State>())
{
    _state->handler = std::move(handler);
    _state->completion = std::move(completion);
    const QByteArray chain = identity.serverCertificate.toPem() + identity.caCertificate.toPem();
    _state->tls = service::makeServerTlsContext(chain.toStdString(), identity.serverKey.toPem().toStdString());
}

HttpServer::~HttpServer() = default;

void HttpServer::listen(quint16 port)
{
    service::ServerOptions options;
    options.host = "127.0.0.1";
    options.port = port;
    options.tls = _state->tls;
    options.headerLimit = maxHeaderBytes;
    options.bodyLimit = [](const service::RequestHead &) { return std::uint64_t(maxBodyBytes); };
    options.sayKeepAlive = true;
    options.handshakeTimeout = std::chrono::seconds(10);
    // A test double waits as long as its clients do.
    options.headerTimeout = options.bodyTimeout = options.writeTimeout = std::chrono::hours(24);
    State *state = _state.get();
    _state->server = std::make_unique<service::HttpServer>(
        _state->io, options,
        [state](service::Request &raw, const service::Peer &) { return State::exchange(state, toRequest(raw)); });
    _state->server->start();
}

quint16 HttpServer::port() const
{
    return _state->server ? _state->server->port() : 0;
}

void HttpServer::run()
{
    asio::signal_set signals(_state->io, SIGINT, SIGTERM);
    signals.async_wait([this](const boost::system::error_code &, int) {
        _state->server->stop();
        _state->io.stop();
    });
    _state->io.run();
    _state->server->closeAfterStop();
}
