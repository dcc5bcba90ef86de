#include "app/models/update_catalog.h"

#include <QUrl>

#include <algorithm>
#include <cstdio>
#include <limits>

using json = nlohmann::ordered_json;

namespace {

QString kindOf(const json &value)
{
    switch (value.type()) {
    case json::value_t::null: return QStringLiteral("null");
    case json::value_t::boolean: return QStringLiteral("a boolean");
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return QStringLiteral("an integer");
    case json::value_t::number_float: return QStringLiteral("a number with a fraction (%1)").arg(QString::fromStdString(value.dump()));
    case json::value_t::string: return QStringLiteral("a text");
    case json::value_t::array: return QStringLiteral("an array");
    case json::value_t::object: return QStringLiteral("an object");
    case json::value_t::binary:
    case json::value_t::discarded: break;
    }
    return QStringLiteral("an unknown value");
}

[[noreturn]] void wrongType(const char *key, const char *expected, const json &value)
{
    throw VersionInfoTypeError(QStringLiteral("VersionInfo: Field %1 must be %2, but is %3")
                                   .arg(QLatin1String(key), QLatin1String(expected), kindOf(value)));
}

// The text of a required field's value.
QString requiredText(const json &value, const char *key)
{
    if (!value.is_string()) {
        wrongType(key, "a text", value);
    }
    return QString::fromStdString(value.get<std::string>());
}

// The integer of a required field's value.
qint64 requiredInteger(const json &value, const char *key)
{
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<qint64>::max())) {
            wrongType(key, "a signed 64-bit integer", value);
        }
        return static_cast<qint64>(number);
    }
    if (!value.is_number_integer()) {
        wrongType(key, "an integer", value);
    }
    return value.get<qint64>();
}

} // namespace

// VersionInfo

const json &VersionInfo::_getRequiredField(const json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        std::printf("  ERROR: Missing the field %s\n", key);
        std::fflush(stdout);
        throw VersionInfoFormatError(QStringLiteral("VersionInfo: Required field %1 is missing").arg(QLatin1String(key)));
    }
    return *found;
}

std::optional<json> VersionInfo::_getOptionalField(const json &object, const char *key)
{
    const auto found = object.find(key);
    if (found == object.end()) {
        return std::nullopt;
    }
    return *found;
}

VersionInfo VersionInfo::fromJson(const json &object)
{
    if (!object.is_object()) {
        throw VersionInfoTypeError(QStringLiteral("VersionInfo: expected an object, but got %1").arg(kindOf(object)));
    }
    VersionInfo info;
    info.build = requiredInteger(_getRequiredField(object, "build"), "build");
    info.version = requiredText(_getRequiredField(object, "version"), "version");
    info.platform = requiredText(_getRequiredField(object, "platform"), "platform");
    info.autoUpdateUrl = requiredText(_getRequiredField(object, "autoUpdateUrl"), "autoUpdateUrl");
    const std::optional<json> changes = _getOptionalField(object, "changes");
    if (changes && !changes->is_null()) {
        if (!changes->is_array()) {
            wrongType("changes", "an array or null", *changes);
        }
        for (const json &item : *changes) {
            info.changes.append(item.is_string() ? QString::fromStdString(item.get<std::string>())
                                                 : QString::fromStdString(item.dump()));
        }
    }
    const std::optional<json> sha256 = _getOptionalField(object, "sha256");
    if (sha256 && !sha256->is_null()) {
        if (!sha256->is_string()) {
            wrongType("sha256", "a text or null", *sha256);
        }
        info.sha256 = QString::fromStdString(sha256->get<std::string>());
    }
    return info;
}

namespace UpdateCatalog {

QString decode(const HttpResponse &response)
{
    const std::optional<QString> contentType = response.headers.value(QStringLiteral("content-type"));
    bool namesCharset = false;
    if (contentType) {
        const QStringList parameters = contentType->split(QLatin1Char(';')).mid(1);
        for (const QString &parameter : parameters) {
            if (parameter.trimmed().section(QLatin1Char('='), 0, 0).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) == 0) {
                namesCharset = true;
            }
        }
    }
    return namesCharset ? decodeHttpBody(response.bodyBytes, contentType) : QString::fromLatin1(response.bodyBytes);
}

QList<VersionInfo> parse(const QString &body)
{
    const json catalog = json::parse(body.toStdString());
    if (!catalog.is_array()) {
        throw VersionInfoTypeError(QStringLiteral("The catalog must be an array, but is %1").arg(kindOf(catalog)));
    }
    QList<VersionInfo> entries;
    for (std::size_t index = 0; index < catalog.size(); ++index) {
        const json &element = catalog[index];
        if (!element.is_object()) {
            throw VersionInfoTypeError(QStringLiteral("Catalog element %1 must be an object, but is %2")
                                           .arg(index)
                                           .arg(kindOf(element)));
        }
        entries.append(VersionInfo::fromJson(element));
    }
    return entries;
}

std::optional<VersionInfo> select(const QList<VersionInfo> &catalog, qint64 runningBuild)
{
    const VersionInfo *candidate = nullptr;
    qint64 highest = runningBuild;
    for (const VersionInfo &entry : catalog) {
        if (entry.platform == windowsPlatform && entry.build > highest) {
            candidate = &entry;
            highest = entry.build;
        }
    }
    if (!candidate || candidate->autoUpdateUrl.isEmpty()) {
        return std::nullopt;
    }
    return *candidate;
}

QString installerFileName(const QString &url)
{
    // The path alone: a query (a signed link's "?sig=...") or a fragment is
    // not part of the name. Escapes are decoded, so an escaped slash or
    // backslash is a separator like any other.
    const QString path = QUrl(url).path(QUrl::FullyDecoded);
    const qsizetype slash = std::max(path.lastIndexOf(QLatin1Char('/')), path.lastIndexOf(QLatin1Char('\\')));
    return path.mid(slash + 1);
}

} // namespace UpdateCatalog
