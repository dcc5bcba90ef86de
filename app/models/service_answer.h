#pragma once

#include "app/models/user_info.h"

#include <QString>

#include <nlohmann/json.hpp>

#include <optional>

// Reading the JSON answers of the service. Each function throws
// std::exception with a readable message when the answer does not have the
// shape the caller needs; the backend client catches and logs it.
namespace serviceAnswer {

// Decodes an answer body that must be a JSON object.
nlohmann::ordered_json decodeObject(const QString &body);

// A text member that may also be null or missing (none); any other type is
// an error.
std::optional<QString> optionalText(const nlohmann::ordered_json &object, const char *key);

// The identity in a user-info or refresh answer: none unless "idProvider",
// "email" and "name" are all present and not null.
std::optional<UserInfo> extractUserInfo(const nlohmann::ordered_json &object);

} // namespace serviceAnswer
