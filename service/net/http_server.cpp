#include "service/net/http_server.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <sys/resource.h>

#include <optional>
#include <stdexcept>

namespace varnu::service {

namespace {

using tcp = asio::ip::tcp;
constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

} // namespace

unsigned Reply::status() const
{
    return std::visit([](const auto &m) { return m.result_int(); }, message);
}

bool Reply::keepAlive() const
{
    return std::visit([](const auto &m) { return m.keep_alive(); }, message);
}

void Reply::setKeepAlive(bool keep)
{
    std::visit([keep](auto &m) { m.keep_alive(keep); }, message);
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
                    asio::awaitable<void> serving = exchanges(self, stream, peer);
                    co_await std::move(serving);
                    beast::get_lowest_layer(stream).expires_after(std::chrono::seconds(5));
                    co_await stream.async_shutdown(kNoThrow);
                }
            } else {
                beast::tcp_stream stream(std::move(socket));
                asio::awaitable<void> serving = exchanges(self, stream, peer);
                co_await std::move(serving);
                stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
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

    template <class Stream>
    static asio::awaitable<void> exchanges(std::shared_ptr<State> self, Stream &stream, const Peer &peer)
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
                co_return;  // closed, timed out or garbled: nothing to answer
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
                asio::awaitable<bool> refusing = send(self, stream, plain(413, "The request body is too large.\n"), false);
                co_await std::move(refusing);
                record(413);
                co_return;
            }
            http::request_parser<http::string_body> parser(std::move(headParser));
            parser.body_limit(limit);
            if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
                http::response<http::empty_body> goOn{http::status::continue_, 11};
                lowest.expires_after(self->options.writeTimeout);
                auto [continueError, continueBytes] = co_await http::async_write(stream, goOn, kNoThrow);
                (void)continueBytes;
                if (continueError) {
                    co_return;
                }
            }
            lowest.expires_after(self->options.bodyTimeout);
            auto [bodyError, bodyBytes] = co_await http::async_read(stream, buffer, parser, kNoThrow);
            (void)bodyBytes;
            if (bodyError == http::error::body_limit) {
                asio::awaitable<bool> refusing = send(self, stream, plain(413, "The request body is too large.\n"), false);
                co_await std::move(refusing);
                record(413);
                co_return;
            }
            if (bodyError) {
                co_return;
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
            const bool keep = keepAlive && reply.keepAlive() && !self->stopped;
            asio::awaitable<bool> sending = send(self, stream, std::move(reply), keep);
            const bool sent = co_await std::move(sending);
            record(status);
            if (!sent || !keep) {
                co_return;
            }
        }
    }

    template <class Stream>
    static asio::awaitable<bool> send(std::shared_ptr<State> self, Stream &stream, Reply reply, bool keepAlive)
    {
        reply.setKeepAlive(keepAlive);
        auto &lowest = beast::get_lowest_layer(stream);
        bool ok = true;
        if (auto *text = std::get_if<StringResponse>(&reply.message)) {
            lowest.expires_after(self->options.writeTimeout);
            auto [error, bytes] = co_await http::async_write(stream, *text, kNoThrow);
            (void)bytes;
            ok = !error;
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
