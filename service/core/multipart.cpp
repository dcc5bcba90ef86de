#include "service/core/multipart.h"

#include "service/core/chat_mapping.h"
#include "service/core/codec.h"

namespace varnu::service {

namespace {

// The value of a parameter (name="value" or name=value) in a header value.
std::string parameter(std::string_view header, std::string_view name)
{
    const std::string lower = asciiLower(header);
    std::size_t at = 0;
    while ((at = lower.find(std::string(name) + "=", at)) != std::string::npos) {
        const bool starts = at == 0 || lower[at - 1] == ';' || lower[at - 1] == ' ' || lower[at - 1] == '\t';
        at += name.size() + 1;
        if (!starts) {
            continue;
        }
        if (at < header.size() && header[at] == '"') {
            const auto end = header.find('"', at + 1);
            return end == std::string_view::npos ? std::string() : std::string(header.substr(at + 1, end - at - 1));
        }
        const auto end = header.find(';', at);
        return trim(header.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    }
    return {};
}

} // namespace

std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body)
{
    if (asciiLower(trim(contentType)).rfind("multipart/form-data", 0) != 0) {
        throw ProtocolError("Expected a multipart/form-data body.");
    }
    const std::string boundary = parameter(contentType, "boundary");
    if (boundary.empty() || boundary.size() > 200) {
        throw ProtocolError("The multipart content type has no boundary.");
    }
    const std::string delimiter = "--" + boundary;
    std::vector<FormPart> parts;
    std::size_t pos = body.find(delimiter);
    if (pos == std::string_view::npos) {
        throw ProtocolError("The multipart body has no boundary line.");
    }
    for (;;) {
        pos += delimiter.size();
        if (body.substr(pos, 2) == "--") {
            return parts;  // the closing delimiter
        }
        if (body.substr(pos, 2) != "\r\n") {
            throw ProtocolError("A multipart boundary line is malformed.");
        }
        pos += 2;
        const auto headEnd = body.find("\r\n\r\n", pos);
        const auto next = body.find("\r\n" + delimiter, pos);
        if (headEnd == std::string_view::npos || next == std::string_view::npos || headEnd > next) {
            throw ProtocolError("The multipart body is truncated.");
        }
        FormPart part;
        std::string_view head = body.substr(pos, headEnd - pos);
        while (!head.empty()) {
            const auto lineEnd = head.find("\r\n");
            const std::string_view line = head.substr(0, lineEnd);
            head = lineEnd == std::string_view::npos ? std::string_view() : head.substr(lineEnd + 2);
            const auto colon = line.find(':');
            if (colon == std::string_view::npos) {
                continue;
            }
            const std::string field = asciiLower(trim(line.substr(0, colon)));
            const std::string_view value = line.substr(colon + 1);
            if (field == "content-disposition") {
                part.name = parameter(value, "name");
                part.fileName = parameter(value, "filename");
            } else if (field == "content-type") {
                part.contentType = trim(value);
            }
        }
        part.content = body.substr(headEnd + 4, next - headEnd - 4);
        parts.push_back(std::move(part));
        pos = next + 2;
    }
}

bool looksLikePng(std::string_view bytes)
{
    return bytes.size() >= 24 && bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8) &&
           bytes.substr(12, 4) == "IHDR";
}

} // namespace varnu::service
