#include "app/models/self_updater_controller.h"

#include "app/models/installer_folders.h"
#include "host/channels/method_channel.h"
#include "host/network/http_download.h"
#include "host/network/http_session.h"
#include "host/platform/file_name_rules.h"
#include "host/platform/package_info.h"
#include "host/platform/standard_folders.h"
#include "utils/log_notation.h"

#include <QDir>
#include <QFileInfo>
#include <QNetworkRequest>
#include <QPointer>
#include <QTemporaryDir>

namespace {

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
// owner-only; a later run keeps it while the catalog offers its installer.
QString createDownloadFolder()
{
    QTemporaryDir created(QDir(StandardFolders::instance().temporary()).filePath(InstallerFolders::prefix + QStringLiteral("XXXXXX")));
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

QCoro::Task<QList<VersionInfo>> SelfUpdaterController::_fetchCatalog()
{
    auto request = readHttpReply(HttpSession::instance().get(QNetworkRequest(QUrl(_catalogUrl))), UpdateCatalog::maxBytes);
    const HttpResponse response = co_await std::move(request);
    if (response.statusCode != 200) {
        throw std::runtime_error("Failed to fetch manifest: " + std::to_string(response.statusCode));
    }
    const QString body = UpdateCatalog::decode(response);
    _log.i(QStringLiteral("  Pulled catalog: ") + logExcerpt(body));
    const QList<VersionInfo> entries = UpdateCatalog::parse(body);
    _log.i(QStringLiteral("  catalog.length = %1").arg(entries.size()));
    co_return entries;
}

QCoro::Task<> SelfUpdaterController::checkForUpdate()
{
    _log.i(QStringLiteral("checkForUpdate()"));
    _errorMessage.reset();
    _installFailure.reset();
    _status = UpdaterStatus::checking;
    Q_EMIT changed();

    // Not caught: without package information the check cannot start.
    const PackageInfo &package = PackageInfo::instance();
    const QString runningVersion = package.version();
    const QString buildNumber = package.buildNumber();
    _log.i(QStringLiteral("  package.buildNumber = ") + buildNumber);

    QPointer<SelfUpdaterController> self(this);
    if (_fetchGate) {
        co_await _fetchGate();
        if (!self) {
            co_return;
        }
    }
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
        const std::optional<VersionInfo> offer = UpdateCatalog::select(catalog, runningBuild);
        if (!offer) {
            _log.i(QStringLiteral("  No new versions for this platform: ") + UpdateCatalog::windowsPlatform);
            // Nothing is offered: installers of earlier offers are not kept.
            InstallerFolders::keepOnly(StandardFolders::instance().temporary(), std::nullopt);
            _status = UpdaterStatus::upToDate;
            Q_EMIT changed();
            co_return;
        }
        const VersionInfo &candidate = *offer;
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
    _installFailure.reset();
    Q_EMIT changed();

    // The installer is code the user is asked to run: it comes over TLS
    // only, never over plain http.
    if (QUrl(url).scheme() != QLatin1String("https")) {
        _fail(QStringLiteral("Refused to download: the URL is not https: \"%1\"").arg(printable(url)),
              QStringLiteral("  download ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }

    // The name comes from the network: it must stay a plain file name
    // inside the new folder, one the system can create, and not the name
    // of the folder's own record or lock.
    const QString name = UpdateCatalog::installerFileName(url);
    if (!isSafeFileName(name, hostFileNameRules()) || InstallerFolders::isReservedName(name)) {
        _fail(QStringLiteral("Refused to download: the URL does not end in a safe file name: \"%1\"").arg(printable(name)),
              QStringLiteral("  download ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }

    // One installer per offered build: a complete download of an earlier
    // run is offered again, every other download folder is removed.
    const InstallerFolders::Installer installer =
        InstallerFolders::installerOf(_availableVersion ? _availableVersion->build : 0,
                                      _availableVersion ? _availableVersion->version : QString(), url, name);
    const QString temporary = StandardFolders::instance().temporary();
    if (const std::optional<QString> earlier = InstallerFolders::keepOnly(temporary, installer)) {
        _holdFolder(QFileInfo(*earlier).path());
        _status = UpdaterStatus::downloaded;
        _log.i(QStringLiteral("  already downloaded: ") + *earlier);
        _log.i(QStringLiteral("  download COMPLETE"));
        Q_EMIT changed();
        co_return *earlier;
    }

    QString folder;
    try {
        folder = createDownloadFolder();
    } catch (const std::exception &error) {
        _fail(QStringLiteral("_downloadFile() failed to create the temp directory; ") + textOf(error),
              QStringLiteral("  ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }
    _holdFolder(folder);
    const QString target = QDir(folder).filePath(name);

    QPointer<SelfUpdaterController> self(this);
    std::optional<QString> failure;
    qint64 length = 0;
    try {
        auto download = downloadToFile(HttpSession::instance(), QUrl(url), target, [self](qint64, qint64 total) {
            if (self && total > 0) {
                Q_EMIT self->changed();
            }
        });
        length = co_await std::move(download);
    } catch (const std::exception &error) {
        failure = textOf(error);
    }
    if (!self) {
        // Without a record the folder is removed by a later run.
        co_return failure ? std::nullopt : std::optional<QString>(target);
    }
    if (failure) {
        // The folder is this run's own and holds nothing complete.
        _holdFolder(QString());
        QDir(folder).removeRecursively();
        _fail(*failure, QStringLiteral("  download ERROR: "), AppLogger::Level::Info);
        co_return std::nullopt;
    }
    try {
        InstallerFolders::recordComplete(folder, installer, length);
    } catch (const std::exception &error) {
        // The installer is whole all the same; a later run downloads it again.
        _log.i(QStringLiteral("  could not record the download: ") + textOf(error));
    }
    _status = UpdaterStatus::downloaded;
    _log.i(QStringLiteral("  download COMPLETE"));
    Q_EMIT changed();
    co_return target;
}

void SelfUpdaterController::_holdFolder(const QString &folder)
{
    if (folder == _heldFolder) {
        return;
    }
    _folderLock.reset();
    _heldFolder = folder;
    if (folder.isEmpty()) {
        return;
    }
    _folderLock = std::make_unique<QLockFile>(QDir(folder).filePath(InstallerFolders::lockName));
    _folderLock->setStaleLockTime(0);  // held for the whole run, however long
    // Another running copy may hold an earlier download's folder already;
    // its lock keeps the folder all the same.
    if (!_folderLock->tryLock(0)) {
        _folderLock.reset();
    }
}

QCoro::Task<> SelfUpdaterController::installIfReady()
{
    _log.i(QStringLiteral("installIfReady()"));
    if (!_downloadedFilePath) {
        throw std::runtime_error("No update downloaded yet.");
    }
    const QString path = *_downloadedFilePath;
    // The catalog entry this run offers names the SHA-256 its installer
    // must have.
    const std::optional<QString> sha256 = _availableVersion ? _availableVersion->sha256 : std::nullopt;
    _status = UpdaterStatus::installing;
    _installFailure.reset();
    _log.i(QStringLiteral("  about to installAndRestart() the downloaded file ") + path + QStringLiteral("..."));
    Q_EMIT changed();

    QPointer<SelfUpdaterController> self(this);
    std::optional<QString> failure;
    QString reason;
    try {
        auto install = _launcher.installAndRestart(path, sha256);
        co_await std::move(install);
    } catch (const ChannelError &error) {
        reason = QStringLiteral("%1 - %2").arg(QString::fromStdString(error.code()),
                                               error.message() ? QString::fromStdString(*error.message()) : QStringLiteral("null"));
        failure = QStringLiteral("installIfReady() failed: ") + reason;
    } catch (const std::exception &error) {
        reason = textOf(error);
        failure = QStringLiteral("installIfReady() failed: ") + reason;
    }
    if (!self) {
        co_return;
    }
    if (failure) {
        _installFailure = reason;
        _fail(*failure, QStringLiteral("  ERROR: "), AppLogger::Level::Info);
        co_return;
    }
    _status = UpdaterStatus::idle;
    Q_EMIT changed();
    _log.i(QStringLiteral("  installing and restarting..."));
}
