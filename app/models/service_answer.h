#pragma once

#include "app/models/user_info.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

// Reading the JSON answers of the service. Each function throws FormatError
// with a readable message when the answer does not have the shape the caller
// needs; the caller of the service call catches and logs it.
namespace serviceAnswer {

// An answer body that is not JSON, or not of the shape the caller needs.
// Its text is the decoder's or the type check's.
class FormatError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Decodes an answer body that must be a JSON object.
nlohmann::ordered_json decodeObject(const QString &body);

// A text member that may also be null or missing (none); any other type is
// an error.
std::optional<QString> optionalText(const nlohmann::ordered_json &object, const char *key);

// The identity in a user-info or refresh answer: none unless "idProvider",
// "email" and "name" are all present and not null.
std::optional<UserInfo> extractUserInfo(const nlohmann::ordered_json &object);

} // namespace serviceAnswer
