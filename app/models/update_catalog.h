#pragma once

#include "host/network/http_response.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <optional>
#include <stdexcept>

// A catalog entry without a required key.
class VersionInfoFormatError : public std::runtime_error
{
public:
    explicit VersionInfoFormatError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// A catalog value of the wrong JSON type (also a whole catalog that is not
// an array of objects).
class VersionInfoTypeError : public std::runtime_error
{
public:
    explicit VersionInfoTypeError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// One entry of the update catalog "_versions.json".
struct VersionInfo
{
    qint64 build = 0;           // the only thing compared
    QString version;            // shown to the user
    QString platform;           // only "windows" is ever selected
    QString autoUpdateUrl;      // the installer to download
    QStringList changes;        // change notes; empty when absent
    // The installer's SHA-256 as the catalog gives it (hexadecimal text);
    // none when the entry names none. A Windows installer is run only when
    // it matches.
    std::optional<QString> sha256;

    // Builds an entry from one decoded JSON object: "build" (an integer),
    // "version", "platform" and "autoUpdateUrl" (texts) are required,
    // "changes" (an array or null) and "sha256" (a text or null) are
    // optional; other keys are ignored.
    // A missing key prints "  ERROR: Missing the field <key>" on the console
    // and fails with VersionInfoFormatError; a value of the wrong type
    // fails with VersionInfoTypeError.
    static VersionInfo fromJson(const nlohmann::ordered_json &object);

    bool operator==(const VersionInfo &) const = default;

private:
    static const nlohmann::ordered_json &_getRequiredField(const nlohmann::ordered_json &object, const char *key);
    static std::optional<nlohmann::ordered_json> _getOptionalField(const nlohmann::ordered_json &object, const char *key);
};

// Reading the update catalog and choosing what it offers, without the
// network: from the downloaded answer to the entry shown to the user and
// the file name its installer is saved under.
namespace UpdateCatalog {

// The only platform whose entries are offered.
inline const QString windowsPlatform = QStringLiteral("windows");

// The largest catalog answer read; a larger one fails the check.
inline constexpr qint64 maxBytes = 8 * 1024 * 1024;

// The catalog body as text: decoded with the charset its content type
// names, Latin-1 when it names none.
QString decode(const HttpResponse &response);

// The entries of a catalog text, which must be a JSON array of objects.
// Throws the JSON parser's error for text that is not JSON,
// VersionInfoTypeError for a catalog that is not an array of objects, and
// what VersionInfo::fromJson throws for an entry.
QList<VersionInfo> parse(const QString &body);

// What the catalog offers to the running build: of the Windows entries with
// a higher build, the first of the highest build, when it names an
// installer; none otherwise.
std::optional<VersionInfo> select(const QList<VersionInfo> &catalog, qint64 runningBuild);

// The installer's file name: the text after the last slash or backslash
// of the URL's path (decoded), without its query or fragment. Whether the
// system can create a file of that name is for isSafeFileName
// (host/platform/file_name_rules.h) to say.
QString installerFileName(const QString &url);

} // namespace UpdateCatalog
