#pragma once

// multipart/form-data bodies (RFC 7578), as the program sends a screenshot.

#include <string>
#include <string_view>
#include <vector>

namespace varnu::service {

struct FormPart
{
    std::string name;
    std::string fileName;
    std::string contentType;
    std::string_view content;  // a view into the body
};

// The parts of the body; throws ProtocolError (chat_mapping.h) when the
// content type has no boundary or the body is not well formed.
std::vector<FormPart> parseMultipart(std::string_view contentType, std::string_view body);

// Whether the bytes begin like a PNG picture (signature and header chunk).
bool looksLikePng(std::string_view bytes);

} // namespace varnu::service
