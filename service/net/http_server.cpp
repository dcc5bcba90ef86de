#include "service/net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <fcntl.h>
#include <sys/resource.h>

#include <array>
#include <optional>
#include <stdexcept>
#include <type_traits>

namespace varnu::service {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);
// The largest refused body still read to its end, so that the client gets
// the 413.
constexpr std::uint64_t kDrainLimit = std::uint64_t(64) << 20;

} // namespace

namespace {

// Calls f with the message a reply sends (a streamed one's head); not at all
// for NoAnswer.
template <class Variant, class F>
void withMessage(Variant &message, F f)
{
    std::visit(
        [&](auto &m) {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, StreamedResponse>) {
                f(m.head);
            } else if constexpr (!std::is_same_v<M, NoAnswer>) {
                f(m);
            }
        },
        message);
}

} // namespace

const http::response_header<> *Reply::head() const
{
    const http::response_header<> *found = nullptr;
    withMessage(message, [&](const auto &m) { found = &m; });
    return found;
}

http::response_header<> *Reply::head()
{
    http::response_header<> *found = nullptr;
    withMessage(message, [&](auto &m) { found = &m; });
    return found;
}

unsigned Reply::status() const
{
    return head() ? head()->result_int() : 0;
}

bool Reply::keepAlive() const
{
    // A streamed body without a length ends with the connection.
    if (const auto *streamed = std::get_if<StreamedResponse>(&message); streamed && !streamed->head.has_content_length()) {
        return false;
    }
    bool keep = false;
    withMessage(message, [&](const auto &m) { keep = m.keep_alive(); });
    return keep;
}

void Reply::setKeepAlive(bool keep)
{
    withMessage(message, [keep](auto &m) { m.keep_alive(keep); });
}

Reply textReply(unsigned status, std::string contentType, std::string body)
{
    StringResponse response{static_cast<http::status>(status), 11};
    response.set(http::field::content_type, contentType);
    response.set(http::field::cache_control, "no-store");
    response.body() = std::move(body);
    response.prepare_payload();
    return Reply{std::move(response)};
}

Reply jsonReply(unsigned status, std::string body)
{
    return textReply(status, "application/json; charset=utf-8", std::move(body));
}

std::string targetPath(std::string_view target)
{
    const auto question = target.find('?');
    return std::string(target.substr(0, question));
}

std::string targetQuery(std::string_view target)
{
    const auto question = target.find('?');
    return question == std::string_view::npos ? std::string() : std::string(target.substr(question + 1));
}

std::shared_ptr<asio::ssl::context> makeServerTlsContext()
{
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    tls->set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                     asio::ssl::context::no_sslv3 | asio::ssl::context::single_dh_use);
    SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
    return tls;
}

std::shared_ptr<asio::ssl::context> makeServerTlsContext(const std::string &chainPem, const std::string &keyPem)
{
    auto tls = makeServerTlsContext();
    tls->use_certificate_chain(asio::buffer(chainPem));
    tls->use_private_key(asio::buffer(keyPem), asio::ssl::context::pem);
    return tls;
}

void raiseOpenFileLimit()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct HttpServer::State : std::enable_shared_from_this<HttpServer::State>
{
    asio::io_context &io;
    ServerOptions options;
    Handler handler;
    tcp::acceptor acceptor;
    std::atomic<std::size_t> connections{0};
    std::atomic<bool> stopped{false};

    State(asio::io_context &context, ServerOptions o, Handler h)
        : io(context), options(std::move(o)), handler(std::move(h)), acceptor(asio::make_strand(context))
    {
    }

    static asio::awaitable<void> accept(std::shared_ptr<State> self)
    {
        while (!self->stopped) {
            auto [error, socket] = co_await self->acceptor.async_accept(asio::make_strand(self->io), kNoThrow);
            if (error) {
                if (error == asio::error::operation_aborted || self->stopped) {
                    co_return;
                }
                continue;  // e.g. too many open files: try the next one
            }
            ::fcntl(socket.native_handle(), F_SETFD, ::fcntl(socket.native_handle(), F_GETFD) | FD_CLOEXEC);
            auto executor = socket.get_executor();
            asio::co_spawn(executor, connection(self, std::move(socket)), asio::detached);
        }
    }

    static asio::awaitable<void> connection(std::shared_ptr<State> self, tcp::socket socket)
    {
        ++self->connections;
        Peer peer;
        boost::system::error_code ignored;
        const auto remote = socket.remote_endpoint(ignored);
        if (!ignored) {
            peer.address = remote.address().to_string();
        }
        try {
            if (self->options.tls) {
                beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *self->options.tls);
                beast::get_lowest_layer(stream).expires_after(self->options.handshakeTimeout);
                auto [error] = co_await stream.async_handshake(asio::ssl::stream_base::server, kNoThrow);
                if (!error) {
                    asio::awaitable<bool> serving = exchanges(self, stream, peer);
                    if (co_await std::move(serving)) {
                        beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
                        co_await stream.async_shutdown(kNoThrow);
                    } else {
                        beast::get_lowest_layer(stream).socket().close(ignored);
                    }
                }
            } else {
                beast::tcp_stream stream(std::move(socket));
                asio::awaitable<bool> serving = exchanges(self, stream, peer);
                if (co_await std::move(serving)) {
                    stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                } else {
                    stream.socket().close(ignored);
                }
            }
        } catch (const std::exception &) {
            // A connection that fails ends alone; the server goes on.
        }
        --self->connections;
    }

    static Reply plain(unsigned status, std::string text)
    {
        return textReply(status, "text/plain; charset=utf-8", std::move(text));
    }

    // Serves the connection's requests; false when it is to be dropped
    // rather than closed.
    template <class Stream>
    static asio::awaitable<bool> exchanges(std::shared_ptr<State> self, Stream &stream, const Peer &peer)
    {
        beast::flat_buffer buffer;
        auto &lowest = beast::get_lowest_layer(stream);
        for (;;) {
            http::request_parser<http::empty_body> headParser;
            headParser.header_limit(self->options.headerLimit);
            headParser.body_limit(boost::none);
            // The whole header must arrive within the time limit.
            lowest.expires_after(self->options.headerTimeout);
            auto [headError, headBytes] = co_await http::async_read_header(stream, buffer, headParser, kNoThrow);
            (void)headBytes;
            if (headError) {
                if (headError == http::error::header_limit) {
                    asio::awaitable<bool> refusing = send(self, stream, plain(431, "The request header is too large.\n"), false);
                    co_await std::move(refusing);
                }
                co_return true;  // closed, timed out or garbled: nothing to answer
            }
            const auto started = std::chrono::steady_clock::now();
            const std::uint64_t limit =
                self->options.bodyLimit ? self->options.bodyLimit(headParser.get()) : std::uint64_t(8) << 20;
            const std::string method(headParser.get().method_string());
            const std::string path = targetPath(headParser.get().target());
            auto record = [&](unsigned status) {
                if (self->options.log) {
                    const std::chrono::duration<double, std::milli> elapsed = std::chrono::steady_clock::now() - started;
                    self->options.log(ExchangeRecord{method, path, status, elapsed.count()});
                }
            };

            if (headParser.content_length() && *headParser.content_length() > limit) {
                // Clients send the whole body before they read an answer:
                // closing on an unread body would reset the connection and
                // lose the 413. A body up to kDrainLimit is read and dropped.
                if (*headParser.content_length() <= kDrainLimit && !beast::iequals(headParser.get()[http::field::expect], "100-continue")) {
                    asio::awaitable<bool> draining = drain(self, stream, buffer, headParser);
                    co_await std::move(draining);
                }
                asio::awaitable<bool> refusing = send(self, stream, plain(413, "The request body is too large.\n"), false);
                co_await std::move(refusing);
                record(413);
                co_return true;
            }
            http::request_parser<http::string_body> parser(std::move(headParser));
            parser.body_limit(limit);
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> goOn{http::status::continue_, 11};
                lowest.expires_after(self->options.writeTimeout);
                auto [continueError, continueBytes] = co_await http::async_write(stream, goOn, kNoThrow);
                (void)continueBytes;
                if (continueError) {
                    co_return true;
                }
            }
            lowest.expires_after(self->options.bodyTimeout);
            auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            (void)bodyBytes;
            if (bodyError == http::error::body_limit) {
                asio::awaitable<bool> refusing = send(self, stream, plain(413, "The request body is too large.\n"), false);
                co_await std::move(refusing);
                record(413);
                co_return true;
            }
            if (bodyError) {
                co_return true;
            }
            // No time limit while the handler works (a model may take long);
            // the handler keeps its own.
            lowest.expires_never();
            Request request = parser.release();
            const bool keepAlive = request.keep_alive();
            Reply reply;
            try {
                asio::awaitable<Reply> handling = self->handler(request, peer);
                reply = co_await std::move(handling);
            } catch (const std::exception &) {
                reply = jsonReply(500, R"({"error":"The service failed to handle the request."})");
            }
            const unsigned status = reply.status();
            if (std::holds_alternative<NoAnswer>(reply.message)) {
                record(status);
                co_return false;
            }
            const bool drop = reply.drop;
            const bool keep = keepAlive && reply.keepAlive() && !drop && !self->stopped;
            asio::awaitable<bool> sending = send(self, stream, std::move(reply), keep);
            const bool sent = co_await std::move(sending);
            record(status);
            if (drop) {
                co_return false;
            }
            if (!sent || !keep) {
                co_return true;
            }
        }
    }

    // Reads the body of a refused request and throws it away.
    template <class Stream>
    static asio::awaitable<bool> drain(std::shared_ptr<State> self, Stream &stream, beast::flat_buffer &buffer,
                                       http::request_parser<http::empty_body> &head)
    {
        http::request_parser<http::buffer_body> parser(std::move(head));
        parser.body_limit(boost::none);
        beast::get_lowest_layer(stream).expires_after(self->options.bodyTimeout);
        std::array<char, 16384> chunk;
        while (!parser.is_done()) {
            parser.get().body().data = chunk.data();
            parser.get().body().size = chunk.size();
            auto [error, bytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            (void)bytes;
            if (error && error != http::error::need_buffer) {
                co_return false;
            }
        }
        co_return true;
    }

    template <class Stream>
    static asio::awaitable<bool> send(std::shared_ptr<State> self, Stream &stream, Reply reply, bool keepAlive)
    {
        reply.setKeepAlive(keepAlive);
        if (keepAlive && self->options.sayKeepAlive && reply.head()) {
            reply.head()->set(http::field::connection, "keep-alive");
        }
        auto &lowest = beast::get_lowest_layer(stream);
        bool ok = true;
        if (auto *text = std::get_if<StringResponse>(&reply.message)) {
            lowest.expires_after(self->options.writeTimeout);
            auto [error, bytes] = co_await http::async_write(stream, *text, kNoThrow);
            (void)bytes;
            ok = !error;
        } else if (auto *streamed = std::get_if<StreamedResponse>(&reply.message)) {
            http::response_serializer<http::empty_body> serializer(streamed->head);
            lowest.expires_after(self->options.writeTimeout);
            auto [error, bytes] = co_await http::async_write_header(stream, serializer, kNoThrow);
            (void)bytes;
            ok = !error;
            while (ok) {
                // The maker of the body may pause on purpose.
                lowest.expires_never();
                asio::awaitable<std::optional<std::string>> making = streamed->next();
                const std::optional<std::string> piece = co_await std::move(making);
                if (!piece) {
                    break;
                }
                lowest.expires_after(self->options.writeTimeout);
                auto [pieceError, pieceBytes] = co_await asio::async_write(stream, asio::buffer(*piece), kNoThrow);
                (void)pieceBytes;
                ok = !pieceError;
            }
        } else {
            // A file can be large: the time limit applies to each piece.
            auto &file = std::get<FileResponse>(reply.message);
            http::response_serializer<http::file_body> serializer(file);
            while (ok && !serializer.is_done()) {
                lowest.expires_after(self->options.writeTimeout);
                auto [error, bytes] = co_await http::async_write_some(stream, serializer, kNoThrow);
                (void)bytes;
                ok = !error;
            }
        }
        co_return ok;
    }
};

HttpServer::HttpServer(asio::io_context &io, ServerOptions options, Handler handler)
    : _state(std::make_shared<State>(io, std::move(options), std::move(handler)))
{
}

HttpServer::~HttpServer()
{
    stop();
}

void HttpServer::start()
{
    boost::system::error_code error;
    const auto address = asio::ip::make_address(_state->options.host, error);
    if (error) {
        throw std::runtime_error("not an IP address: " + _state->options.host);
    }
    const tcp::endpoint endpoint(address, _state->options.port);
    auto &acceptor = _state->acceptor;
    acceptor.open(endpoint.protocol());
    // A program started from this process must not inherit the listening
    // socket: it would hold the port open, and connections would wait on
    // it, after this server has closed it.
    ::fcntl(acceptor.native_handle(), F_SETFD, ::fcntl(acceptor.native_handle(), F_GETFD) | FD_CLOEXEC);
    acceptor.set_option(asio::socket_base::reuse_address(true));
    acceptor.bind(endpoint, error);
    if (error) {
        throw std::runtime_error("could not listen on " + _state->options.host + ":" +
                                 std::to_string(_state->options.port) + ": " + error.message());
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    asio::co_spawn(acceptor.get_executor(), State::accept(_state), asio::detached);
}

void HttpServer::stop()
{
    if (_state->stopped.exchange(true)) {
        return;
    }
    asio::post(_state->acceptor.get_executor(), [state = _state] {
        boost::system::error_code ignored;
        state->acceptor.close(ignored);
    });
}

void HttpServer::closeAfterStop()
{
    _state->stopped = true;
    boost::system::error_code ignored;
    _state->acceptor.close(ignored);
}

unsigned short HttpServer::port() const
{
    boost::system::error_code error;
    const auto endpoint = _state->acceptor.local_endpoint(error);
    return error ? 0 : endpoint.port();
}

std::string HttpServer::host() const
{
    return _state->options.host;
}

std::size_t HttpServer::openConnections() const
{
    return _state->connections;
}

} // namespace varnu::service
