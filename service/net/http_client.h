#pragma once

// Outgoing HTTP(S) requests on the caller's executor (a coroutine, no thread
// of its own): plain HTTP for local model servers, HTTPS with the system's
// certificate authorities and host-name checking for hosted ones. One
// connection per request, a deadline for the whole exchange.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/http/verb.hpp>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace varnu::service {

struct ParsedUrl
{
    bool https = false;
    std::string host;  // without brackets for IPv6
    std::string port;
    std::string path;  // from the first "/", at least "/"
    // scheme://host:port, for messages (never a user part or a query)
    std::string origin() const;
};

// Throws std::invalid_argument for anything but http(s)://host[:port][/path].
ParsedUrl parseUrl(const std::string &url);

struct ClientRequest
{
    boost::beast::http::verb method = boost::beast::http::verb::get;
    std::string url;
    std::string contentType;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{50000};
    std::uint64_t answerLimit = std::uint64_t(32) << 20;
};

struct ClientResult
{
    enum class Failure { none, badUrl, unreachable, timedOut, broken };
    Failure failure = Failure::none;
    std::string detail;  // the error's text for a failure
    unsigned status = 0;
    std::string body;
};

// A TLS client context that verifies servers against the system's CAs.
boost::asio::ssl::context makeClientTlsContext();

boost::asio::awaitable<ClientResult> fetch(ClientRequest request, boost::asio::ssl::context &tls);

} // namespace varnu::service
