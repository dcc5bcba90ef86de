#pragma once

// An HTTP/1.1 server on Boost.Beast: every connection is one coroutine on a
// strand of a shared io_context, so a request that waits (for a model, a
// timer) holds no thread. Plain HTTP or TLS, with a cap on the header, a cap
// on the body chosen per request from its head, and time limits for the TLS
// handshake, the header, the body and idle keep-alive connections.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/file_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace varnu::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

using Request = http::request<http::string_body>;
using RequestHead = http::request_header<>;
using StringResponse = http::response<http::string_body>;
using FileResponse = http::response<http::file_body>;

// An answer whose body is made while it is sent, for bodies too large to
// hold or paced on purpose: the head first, then every piece `next` hands
// over until it hands over none. The head's Content-Length, if any, is the
// handler's to set; without one the connection is closed after the body,
// which marks its end.
struct StreamedResponse
{
    http::response<http::empty_body> head;
    std::function<asio::awaitable<std::optional<std::string>>()> next;
};

// No answer at all: the connection is dropped once the request is read.
struct NoAnswer
{
};

// What a handler answers: a text body, a file streamed from disk, a body
// made while it is sent, or nothing.
struct Reply
{
    std::variant<StringResponse, FileResponse, StreamedResponse, NoAnswer> message;
    // After the message, drop the connection as a failed link would: no TLS
    // close_notify, no waiting for the peer. A NoAnswer always drops.
    bool drop = false;

    // The head of the message; null for NoAnswer.
    const http::response_header<> *head() const;
    http::response_header<> *head();
    // 0 for NoAnswer.
    unsigned status() const;
    // Whether the connection may stay open afterwards.
    bool keepAlive() const;
    void setKeepAlive(bool keep);
};

Reply textReply(unsigned status, std::string contentType, std::string body);
Reply jsonReply(unsigned status, std::string body);

// The far end of a connection, for limits kept per address.
struct Peer
{
    std::string address;
};

// One finished exchange, for the request log. Holds only what may be
// logged: the method, the path without its query, the status and the time.
struct ExchangeRecord
{
    std::string method;
    std::string path;
    unsigned status = 0;
    double milliseconds = 0;
};

struct ServerOptions
{
    std::string host = "127.0.0.1";
    unsigned short port = 0;
    // TLS when set; plain HTTP otherwise.
    std::shared_ptr<asio::ssl::context> tls;
    std::uint32_t headerLimit = 16 * 1024;
    // The largest body accepted for a request with this head; larger ones
    // are answered 413.
    std::function<std::uint64_t(const RequestHead &)> bodyLimit;
    std::chrono::milliseconds handshakeTimeout{15000};
    std::chrono::milliseconds headerTimeout{30000};
    std::chrono::milliseconds bodyTimeout{60000};
    std::chrono::milliseconds writeTimeout{60000};
    // Answers that leave the connection open say so ("Connection:
    // keep-alive"), which HTTP/1.1 leaves implied.
    bool sayKeepAlive = false;
    // Called after every exchange; may be empty.
    std::function<void(const ExchangeRecord &)> log;
};

using Handler = std::function<asio::awaitable<Reply>(Request &, const Peer &)>;

class HttpServer
{
public:
    HttpServer(asio::io_context &io, ServerOptions options, Handler handler);
    ~HttpServer();
    HttpServer(const HttpServer &) = delete;
    HttpServer &operator=(const HttpServer &) = delete;

    // Binds and starts accepting; throws on a bad address or a port in use.
    void start();
    // Stops accepting; connections in progress finish their exchange.
    void stop();
    // Closes the listening socket at once. Only once no thread runs the
    // io_context any more (after io_context::stop and joining its threads),
    // when stop()'s work would never run.
    void closeAfterStop();
    unsigned short port() const;
    std::string host() const;

    // Connections open right now (for the benchmark's figures).
    std::size_t openConnections() const;

private:
    struct State;
    std::shared_ptr<State> _state;
};

// A TLS server context with the service's settings (TLS 1.2 at least) and
// no identity yet.
std::shared_ptr<asio::ssl::context> makeServerTlsContext();
// The same, holding a certificate chain (the server's certificate first)
// and its private key, both PEM. Throws on one it cannot read.
std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::string &chainPem, const std::string &keyPem);

// The path of a request target without its query.
std::string targetPath(std::string_view target);
// The query of a request target (after "?"), or empty.
std::string targetQuery(std::string_view target);

// Raises the limit of open files to the hard limit, so hundreds of
// connections at once do not run out of descriptors.
void raiseOpenFileLimit();

} // namespace varnu::service
