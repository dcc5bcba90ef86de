#pragma once

// Where the sign-in page may send the browser: only back to the program's
// loopback listener, http://127.0.0.1:PORT/ (RFC 8252), PORT 1024-65535.

#include <optional>
#include <string>
#include <string_view>

namespace varnu::service {

constexpr int kLowestLoopbackPort = 1024;
constexpr int kHighestLoopbackPort = 65535;

// The port of "port=N" in the sign-in page's query: plain decimal digits
// (no sign, no leading zero, no blanks) in 1024-65535; none otherwise.
std::optional<int> parseLoopbackPort(std::string_view text);

// http://127.0.0.1:PORT/?token=...&refresh=... with both tokens
// percent-encoded; throws std::invalid_argument for a port out of range.
std::string loopbackRedirect(int port, std::string_view idToken, std::string_view refreshToken);

// Whether a Location is one the sign-in may send: scheme http, host exactly
// 127.0.0.1, no user part, an allowed port, path "/". Checked once more
// before every redirect is sent.
bool isLoopbackRedirect(std::string_view location);

} // namespace varnu::service
