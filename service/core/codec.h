#pragma once

// Text encodings the service speaks: base64 (standard and URL-safe), hex,
// percent-encoding, form and query parameters, HTML escaping.

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace varnu::service {

std::string base64Encode(std::string_view bytes);
// URL-safe alphabet, no padding.
std::string base64UrlEncode(std::string_view bytes);
// Empty when the text is not URL-safe base64 without padding.
std::optional<std::string> base64UrlDecode(std::string_view text);
std::string hexEncode(std::string_view bytes);

// Percent-encodes everything but unreserved characters (RFC 3986).
std::string percentEncode(std::string_view text);
// Decodes %XX and, for forms, "+" as a blank; none when malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace);

// The parameters of a query or an application/x-www-form-urlencoded body.
// A name given twice keeps its first value; malformed pairs are left out.
std::map<std::string, std::string> parseParameters(std::string_view text);

std::string htmlEscape(std::string_view text);

// Whether the text is valid UTF-8 (no overlong forms or surrogates).
bool isValidUtf8(std::string_view text);

// Lower-cases ASCII letters only.
std::string asciiLower(std::string_view text);
std::string trim(std::string_view text);

} // namespace varnu::service
