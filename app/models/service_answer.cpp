#include "app/models/service_answer.h"

#include <stdexcept>
#include <string>

using json = nlohmann::ordered_json;

namespace serviceAnswer {

json decodeObject(const QString &body)
{
    json value;
    try {
        value = json::parse(body.toStdString());
    } catch (const json::exception &error) {
        throw FormatError(error.what());
    }
    if (!value.is_object()) {
        throw FormatError(std::string("Expected a JSON object, got ") + value.type_name());
    }
    return value;
}

std::optional<QString> optionalText(const json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end() || found->is_null()) {
        return std::nullopt;
    }
    if (!found->is_string()) {
        throw FormatError(std::string("Expected \"") + key + "\" to be a text or null, got " +
                                 found->type_name());
    }
    const std::string &text = found->get_ref<const std::string &>();
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::optional<UserInfo> extractUserInfo(const json &object)
{
    if (!object.is_object()) {
        throw FormatError(std::string("Expected a JSON object, got ") + object.type_name());
    }
    auto isNull = [&](const char *key) {
        const auto found = object.find(key);
        return found == object.end() || found->is_null();
    };
    if (isNull("idProvider") || isNull("email") || isNull("name")) {
        return std::nullopt;
    }
    UserInfo info;
    info.name = *optionalText(object, "name");
    info.email = *optionalText(object, "email");
    info.idProvider = *optionalText(object, "idProvider");
    info.avatarUrl = optionalText(object, "avatarUrl");
    return info;
}

} // namespace serviceAnswer
