#pragma once

#include "app/models/self_updater.h"
#include "app/models/update_catalog.h"
#include "utils/app_logger.h"

#include <QCoro/QCoroTask>

#include <functional>
#include <QLockFile>
#include <QObject>
#include <QString>
#include <QStringList>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <stdexcept>

enum class UpdaterStatus { idle, checking, available, downloading, downloaded, installing, upToDate, error };

// The name of a status, for logs and test output.
QString updaterStatusName(UpdaterStatus status);

// Checks the published catalog once, downloads a newer Windows build's
// installer in the background into a fresh temporary folder (or offers the
// one an earlier run downloaded completely, see InstallerFolders), and asks
// the launcher to install it. Every state change ends with changed(); listeners
// read the state from the accessors.
class SelfUpdaterController : public QObject
{
    Q_OBJECT

public:
    // The environment variable that replaces the built-in catalog URL, for
    // development and tests.
    static constexpr const char *catalogUrlVariable = "VARNU_CATALOG_URL";
    // The catalog URL the build was configured with.
    static QString builtInCatalogUrl();
    // The catalog URL of this run: the variable when set, else the built-in.
    static QString catalogUrl();

    explicit SelfUpdaterController(QString catalogUrl = SelfUpdaterController::catalogUrl(),
                                   SelfUpdater &launcher = SelfUpdater::instance(), QObject *parent = nullptr);

    UpdaterStatus status() const { return _status; }
    const std::optional<VersionInfo> &availableVersion() const { return _availableVersion; }
    const std::optional<QString> &downloadedFilePath() const { return _downloadedFilePath; }
    const std::optional<QString> &errorMessage() const { return _errorMessage; }
    // Why the last install request did not install, in words for the user
    // (the launcher's refusal or failure); cleared when a check, a download
    // or another install request starts.
    const std::optional<QString> &installFailure() const { return _installFailure; }

    // Fails only when the package information cannot be read; every other
    // failure ends in UpdaterStatus::error.
    QCoro::Task<> checkForUpdate();
    // A wait between the check's first log lines and its catalog request:
    // the program holds the request (and the network and TLS set-up it
    // brings) until its window has drawn its first frame. None: no wait.
    void setFetchGate(std::function<QCoro::Task<>()> gate) { _fetchGate = std::move(gate); }
    // Fails with "No update downloaded yet." before a download completed;
    // every other failure ends in UpdaterStatus::error.
    QCoro::Task<> installIfReady();

Q_SIGNALS:
    void changed();

private:
    friend class SelfUpdaterControllerTestAccess;

    // The full path of the saved installer, or none; never fails.
    QCoro::Task<std::optional<QString>> _downloadFile(QString url);
    QCoro::Task<QList<VersionInfo>> _fetchCatalog();
    void _fail(const QString &message, const QString &logPrefix, AppLogger::Level level);
    // Holds the folder of the installer this run offers, so that another
    // running copy of the program leaves it in place.
    void _holdFolder(const QString &folder);

    const QString _catalogUrl;
    SelfUpdater &_launcher;
    std::function<QCoro::Task<>()> _fetchGate;
    const NamedLogger _log{QStringLiteral("self-updater")};

    UpdaterStatus _status = UpdaterStatus::idle;
    std::optional<VersionInfo> _availableVersion;
    std::optional<QString> _downloadedFilePath;
    std::optional<QString> _errorMessage;
    std::optional<QString> _installFailure;
    std::unique_ptr<QLockFile> _folderLock;
    QString _heldFolder;
};
