#include "service/core/loopback_redirect.h"

#include "service/core/codec.h"

#include <stdexcept>

namespace varnu::service {

std::optional<int> parseLoopbackPort(std::string_view text)
{
    if (text.empty() || text.size() > 5 || text.front() == '0') {
        return std::nullopt;
    }
    int port = 0;
    for (char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        port = port * 10 + (c - '0');
    }
    if (port < kLowestLoopbackPort || port > kHighestLoopbackPort) {
        return std::nullopt;
    }
    return port;
}

std::string loopbackRedirect(int port, std::string_view idToken, std::string_view refreshToken)
{
    if (port < kLowestLoopbackPort || port > kHighestLoopbackPort) {
        throw std::invalid_argument("not a loopback listener's port: " + std::to_string(port));
    }
    return "http://127.0.0.1:" + std::to_string(port) + "/?token=" + percentEncode(idToken) +
           "&refresh=" + percentEncode(refreshToken);
}

bool isLoopbackRedirect(std::string_view location)
{
    constexpr std::string_view prefix = "http://127.0.0.1:";
    if (location.substr(0, prefix.size()) != prefix) {
        return false;
    }
    const std::string_view rest = location.substr(prefix.size());
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !parseLoopbackPort(rest.substr(0, slash))) {
        return false;
    }
    // Only the root path and a query: nothing that could name another host.
    const std::string_view after = rest.substr(slash);
    return after == "/" || after.substr(0, 2) == "/?";
}

} // namespace varnu::service
