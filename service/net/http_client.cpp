#include "service/net/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/ssl.h>

#include <stdexcept>

namespace varnu::service {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kNoThrow = asio::as_tuple(asio::use_awaitable);

ClientResult failed(ClientResult::Failure failure, const boost::system::error_code &error, bool pastDeadline)
{
    ClientResult result;
    result.failure = pastDeadline || error == beast::error::timeout ? ClientResult::Failure::timedOut : failure;
    result.detail = error.message();
    return result;
}

template <class Stream>
asio::awaitable<ClientResult> exchange(Stream &stream, const ParsedUrl &url, const ClientRequest &request,
                                       std::chrono::steady_clock::time_point deadline)
{
    http::request<http::string_body> message{request.method, url.path, 11};
    message.set(http::field::host, url.host.find(':') != std::string::npos ? "[" + url.host + "]:" + url.port
                                                                            : url.host + ":" + url.port);
    message.set(http::field::user_agent, "varnu-service");
    message.set(http::field::accept, "application/json");
    for (const auto &[name, value] : request.headers) {
        message.set(name, value);
    }
    if (!request.contentType.empty()) {
        message.set(http::field::content_type, request.contentType);
    }
    message.body() = request.body;
    message.keep_alive(false);
    message.prepare_payload();

    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [writeError, written] = co_await http::async_write(stream, message, kNoThrow);
    (void)written;
    if (writeError) {
        co_return failed(ClientResult::Failure::broken, writeError, std::chrono::steady_clock::now() >= deadline);
    }
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(request.answerLimit);
    parser.header_limit(64 * 1024);
    auto [readError, read] = co_await http::async_read(stream, buffer, parser, kNoThrow);
    (void)read;
    if (readError) {
        co_return failed(ClientResult::Failure::broken, readError, std::chrono::steady_clock::now() >= deadline);
    }
    ClientResult result;
    result.status = parser.get().result_int();
    result.body = std::move(parser.get().body());
    co_return result;
}

} // namespace

std::string ParsedUrl::origin() const
{
    const std::string shownHost = host.find(':') != std::string::npos ? "[" + host + "]" : host;
    return std::string(https ? "https://" : "http://") + shownHost + ":" + port;
}

ParsedUrl parseUrl(const std::string &text)
{
    ParsedUrl url;
    std::string rest;
    if (text.rfind("http://", 0) == 0) {
        rest = text.substr(7);
    } else if (text.rfind("https://", 0) == 0) {
        url.https = true;
        rest = text.substr(8);
    } else {
        throw std::invalid_argument("not an http:// or https:// URL");
    }
    const auto slash = rest.find('/');
    std::string authority = rest.substr(0, slash);
    url.path = slash == std::string::npos ? "/" : rest.substr(slash);
    if (authority.empty() || authority.find('@') != std::string::npos) {
        throw std::invalid_argument("the URL needs a host (and no user part)");
    }
    if (authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) {
            throw std::invalid_argument("unclosed [ in the URL's host");
        }
        url.host = authority.substr(1, close - 1);
        authority = authority.substr(close + 1);
        url.port = authority.empty() ? "" : authority.substr(1);
    } else {
        const auto colon = authority.find(':');
        url.host = authority.substr(0, colon);
        url.port = colon == std::string::npos ? "" : authority.substr(colon + 1);
    }
    if (url.port.empty()) {
        url.port = url.https ? "443" : "80";
    }
    if (url.host.empty() || url.port.find_first_not_of("0123456789") != std::string::npos) {
        throw std::invalid_argument("the URL's host or port is malformed");
    }
    if (const auto query = url.path.find_first_of("?#"); query != std::string::npos) {
        url.path.resize(query);
    }
    return url;
}

asio::ssl::context makeClientTlsContext()
{
    asio::ssl::context context(asio::ssl::context::tls_client);
    context.set_default_verify_paths();
    context.set_verify_mode(asio::ssl::verify_peer);
    return context;
}

asio::awaitable<ClientResult> fetch(ClientRequest request, asio::ssl::context &tls)
{
    ParsedUrl url;
    try {
        url = parseUrl(request.url);
    } catch (const std::exception &error) {
        ClientResult result;
        result.failure = ClientResult::Failure::badUrl;
        result.detail = error.what();
        co_return result;
    }
    const auto deadline = std::chrono::steady_clock::now() + request.timeout;
    auto executor = co_await asio::this_coro::executor;

    // The resolver has no time limit of its own: a timer cancels it.
    tcp::resolver resolver(executor);
    asio::steady_timer resolveTimer(executor);
    resolveTimer.expires_at(deadline);
    resolveTimer.async_wait([&resolver](const boost::system::error_code &error) {
        if (!error) {
            resolver.cancel();
        }
    });
    auto [resolveError, endpoints] = co_await resolver.async_resolve(url.host, url.port, kNoThrow);
    resolveTimer.cancel();
    if (resolveError) {
        co_return failed(ClientResult::Failure::unreachable, resolveError, std::chrono::steady_clock::now() >= deadline);
    }

    if (!url.https) {
        beast::tcp_stream stream(executor);
        stream.expires_at(deadline);
        auto [connectError, endpoint] = co_await stream.async_connect(endpoints, kNoThrow);
        (void)endpoint;
        if (connectError) {
            co_return failed(ClientResult::Failure::unreachable, connectError, false);
        }
        asio::awaitable<ClientResult> exchanging = exchange(stream, url, request, deadline);
        ClientResult result = co_await std::move(exchanging);
        boost::system::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        co_return result;
    }

    beast::ssl_stream<beast::tcp_stream> stream(executor, tls);
    if (SSL_ctrl(stream.native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name,
                 const_cast<char *>(url.host.c_str())) != 1) {
        ClientResult result;
        result.failure = ClientResult::Failure::badUrl;
        result.detail = "the host name cannot be sent for TLS";
        co_return result;
    }
    stream.set_verify_callback(asio::ssl::host_name_verification(url.host));
    beast::get_lowest_layer(stream).expires_at(deadline);
    auto [connectError, endpoint] = co_await beast::get_lowest_layer(stream).async_connect(endpoints, kNoThrow);
    (void)endpoint;
    if (connectError) {
        co_return failed(ClientResult::Failure::unreachable, connectError, false);
    }
    auto [handshakeError] = co_await stream.async_handshake(asio::ssl::stream_base::client, kNoThrow);
    if (handshakeError) {
        co_return failed(ClientResult::Failure::unreachable, handshakeError, std::chrono::steady_clock::now() >= deadline);
    }
    asio::awaitable<ClientResult> exchanging = exchange(stream, url, request, deadline);
    ClientResult result = co_await std::move(exchanging);
    co_return result;
}

} // namespace varnu::service
