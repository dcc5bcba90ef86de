#include "app/self_updater_controller.h"

#include "host/channels/method_channel.h"
#include "host/network/http_download.h"
#include "host/network/http_session.h"
#include "host/platform/package_info.h"
#include "host/platform/standard_folders.h"

#include <QDir>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryDir>

#include <cstdio>
#include <limits>

using json = nlohmann::ordered_json;

namespace {

const QString windowsPlatform = QStringLiteral("windows");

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

QString requiredText(const json &object, const char *key)
{
    const json &value = VersionInfo::_getRequiredField(object, key);
    if (!value.is_string()) {
        wrongType(key, "a text", value);
    }
    return QString::fromStdString(value.get<std::string>());
}

qint64 requiredInteger(const json &object, const char *key)
{
    const json &value = VersionInfo::_getRequiredField(object, key);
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

// The catalog body as text: decoded with the charset its content type
// names, Latin-1 when it names none.
QString decodeCatalog(const HttpResponse &response)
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

// The text after the URL's last slash or backslash.
QString lastSegment(const QString &url)
{
    const qsizetype slash = std::max(url.lastIndexOf(QLatin1Char('/')), url.lastIndexOf(QLatin1Char('\\')));
    return url.mid(slash + 1);
}

// A name for the log: control characters written as \u escapes.
QString printable(const QString &name)
{
    QString text;
    for (const QChar c : name) {
        if (c.category() == QChar::Other_Control) {
            text += QStringLiteral("\\u%1").arg(c.unicode(), 4, 16, QLatin1Char('0'));
        } else {
            text += c;
        }
    }
    return text;
}

// A new folder "varnuai_" + a unique suffix in the temporary folder, created
// owner-only and left in place after the run.
QString createDownloadFolder()
{
    QTemporaryDir created(QDir(StandardFolders::instance().temporary()).filePath(QStringLiteral("varnuai_XXXXXX")));
    if (!created.isValid()) {
        throw std::runtime_error(created.errorString().toStdString());
    }
    created.setAutoRemove(false);
    return created.path();
}

QString textOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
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
    info.build = requiredInteger(object, "build");
    info.version = requiredText(object, "version");
    info.platform = requiredText(object, "platform");
    info.autoUpdateUrl = requiredText(object, "autoUpdateUrl");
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
    return info;
}

QString updaterStatusName(UpdaterStatus status)
{
    switch (status) {
    case UpdaterStatus::idle: return QStringLiteral("idle");
    case UpdaterStatus::checking: return QStringLiteral("checking");
    case UpdaterStatus::available: return QStringLiteral("available");
    case UpdaterStatus::downloading: return QStringLiteral("downloading");
    case UpdaterStatus::downloaded: return QStringLiteral("downloaded");
    case UpdaterStatus::installing: return QStringLiteral("installing");
    case UpdaterStatus::upToDate: return QStringLiteral("upToDate");
    case UpdaterStatus::error: return QStringLiteral("error");
    }
    return QStringLiteral("unknown");
}

// SelfUpdaterController

QString SelfUpdaterController::builtInCatalogUrl()
{
    return QStringLiteral(VARNU_BUILT_IN_CATALOG_URL);
}

QString SelfUpdaterController::catalogUrl()
{
    const QString override = qEnvironmentVariable(catalogUrlVariable);
    return override.isEmpty() ? builtInCatalogUrl() : override;
}

SelfUpdaterController::SelfUpdaterController(QString catalogUrl, SelfUpdater &launcher, QObject *parent)
    : QObject(parent), _catalogUrl(std::move(catalogUrl)), _launcher(launcher)
{
}

bool SelfUpdaterController::isSafeFileName(const QString &name)
{
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String("..")) {
        return false;
    }
    // Windows drops trailing dots and blanks ("..  " would name the parent).
    if (name.endsWith(QLatin1Char('.')) || name.endsWith(QLatin1Char(' '))) {
        return false;
    }
    for (const QChar c : name) {
        // Separators of either platform, a drive or stream colon, NUL and
        // every other control character.
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || c == QLatin1Char(':') ||
            c.category() == QChar::Other_Control) {
            return false;
        }
    }
    // Windows device names open a device instead of a file, with any extension.
    static const QStringList devices = {QStringLiteral("CON"), QStringLiteral("PRN"), QStringLiteral("AUX"),
                                        QStringLiteral("NUL"), QStringLiteral("CONIN$"), QStringLiteral("CONOUT$")};
    const QString stem = name.section(QLatin1Char('.'), 0, 0).trimmed().toUpper();
    if (devices.contains(stem)) {
        return false;
    }
    if (stem.size() == 4 && (stem.startsWith(QLatin1String("COM")) || stem.startsWith(QLatin1String("LPT"))) &&
        (stem[3].isDigit() || stem[3] == QChar(0xB9) || stem[3] == QChar(0xB2) || stem[3] == QChar(0xB3))) {
        return false;
    }
    return true;
}

QCoro::Task<QList<VersionInfo>> SelfUpdaterController::_fetchCatalog()
{
    auto request = readHttpReply(HttpSession::instance().get(QNetworkRequest(QUrl(_catalogUrl))));
    const HttpResponse response = co_await std::move(request);
    if (response.statusCode != 200) {
        throw std::runtime_error("Failed to fetch manifest: " + std::to_string(response.statusCode));
    }
    const QString body = decodeCatalog(response);
    _log.i(QStringLiteral("  Pulled catalog: ") + body);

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
    _log.i(QStringLiteral("  catalog.length = %1").arg(entries.size()));
    co_return entries;
}

QCoro::Task<> SelfUpdaterController::checkForUpdate()
{
    _log.i(QStringLiteral("checkForUpdate()"));
    _errorMessage.reset();
    _status = UpdaterStatus::checking;
    Q_EMIT changed();

    // Not caught: without package information the check cannot start.
    const PackageInfo &package = PackageInfo::instance();
    const QString runningVersion = package.version();
    const QString buildNumber = package.buildNumber();
    _log.i(QStringLiteral("  package.buildNumber = ") + buildNumber);

    QPointer<SelfUpdaterController> self(this);
    try {
        auto fetch = _fetchCatalog();
        const QList<VersionInfo> catalog = co_await std::move(fetch);
        if (!self) {
            co_return;
        }
        bool isNumber = false;
        const qint64 runningBuild = buildNumber.toLongLong(&isNumber, 10);
        if (!isNumber) {
            throw std::runtime_error(("The build number is not a decimal integer: " + buildNumber).toStdString());
        }
        VersionInfo candidate{runningBuild, runningVersion, windowsPlatform, QString(), {}};
        for (const VersionInfo &entry : catalog) {
            if (entry.platform == candidate.platform && entry.build > candidate.build) {
                candidate = entry;
            }
        }
        if (candidate.autoUpdateUrl.isEmpty()) {
            _log.i(QStringLiteral("  No new versions for this platform: ") + windowsPlatform);
            _status = UpdaterStatus::upToDate;
            Q_EMIT changed();
            co_return;
        }
        _log.i(QStringLiteral("  New version to download: %1 (%2 for %3)")
                   .arg(candidate.build)
                   .arg(candidate.version, candidate.platform));
        _availableVersion = candidate;
        _status = UpdaterStatus::available;
        Q_EMIT changed();
        auto download = _downloadFile(candidate.autoUpdateUrl);
        const std::optional<QString> path = co_await std::move(download);
        if (self) {
            _downloadedFilePath = path;
        }
    } catch (const std::exception &error) {
        if (self) {
            _fail(textOf(error), QStringLiteral("ERROR: SelfUpdaterController:checkForUpdate: "), AppLogger::Level::Error);
        }
    }
}

void SelfUpdaterController::_fail(const QString &message, const QString &logPrefix, AppLogger::Level level)
{
    _status = UpdaterStatus::error;
    _errorMessage = message;
    if (level == AppLogger::Level::Error) {
        _log.e(logPrefix + message);
    } else {
        _log.i(logPrefix + message);
    }
    Q_EMIT changed();
}

QCoro::Task<std::optional<QString>> SelfUpdaterController::_downloadFile(QString url)
{
    _log.i(QStringLiteral("_downloadFile(") + url + QLatin1Char(')'));
    if (_status == UpdaterStatus::downloading) {
        co_return std::nullopt;
    }
    _status = UpdaterStatus::downloading;
    _errorMessage.reset();
    Q_EMIT changed();

    // The name comes from the network: it must stay a plain file name
    // inside the new folder.
    const QString name = lastSegment(url);
    if (!isSafeFileName(name)) {
        _fail(QStringLiteral("Refused to download: the URL does not end in a safe file name: \"%1\"").arg(printable(name)),
              QStringLiteral("  download ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }

    QString folder;
    try {
        folder = createDownloadFolder();
    } catch (const std::exception &error) {
        _fail(QStringLiteral("_downloadFile() failed to create the temp directory; ") + textOf(error),
              QStringLiteral("  ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }
    const QString target = QDir(folder).filePath(name);

    QPointer<SelfUpdaterController> self(this);
    std::optional<QString> failure;
    try {
        auto download = downloadToFile(HttpSession::instance(), QUrl(url), target, [self](qint64, qint64 total) {
            if (self && total > 0) {
                Q_EMIT self->changed();
            }
        });
        co_await std::move(download);
    } catch (const std::exception &error) {
        failure = textOf(error);
    }
    if (!self) {
        co_return failure ? std::nullopt : std::optional<QString>(target);
    }
    if (failure) {
        _fail(*failure, QStringLiteral("  download ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }
    _status = UpdaterStatus::downloaded;
    _log.i(QStringLiteral("  download COMPLETE"));
    Q_EMIT changed();
    co_return target;
}

QCoro::Task<> SelfUpdaterController::installIfReady()
{
    _log.i(QStringLiteral("installIfReady()"));
    if (!_downloadedFilePath) {
        throw std::runtime_error("No update downloaded yet.");
    }
    const QString path = *_downloadedFilePath;
    _status = UpdaterStatus::installing;
    _log.i(QStringLiteral("  about to installAndRestart() the downloaded file ") + path + QStringLiteral("..."));
    Q_EMIT changed();

    QPointer<SelfUpdaterController> self(this);
    std::optional<QString> failure;
    try {
        auto install = _launcher.installAndRestart(path);
        co_await std::move(install);
    } catch (const ChannelError &error) {
        failure = QStringLiteral("installIfReady() failed: %1 - %2")
                      .arg(QString::fromStdString(error.code()),
                           error.message() ? QString::fromStdString(*error.message()) : QStringLiteral("null"));
    } catch (const std::exception &error) {
        failure = QStringLiteral("installIfReady() failed: ") + textOf(error);
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        _fail(*failure, QStringLiteral("  ERROR: "), AppLogger::Level::Info);
        co_return;
    }
    _status = UpdaterStatus::idle;
    Q_EMIT changed();
    _log.i(QStringLiteral("  installing and restarting..."));
}
