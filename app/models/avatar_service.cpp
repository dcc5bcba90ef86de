#include "app/models/avatar_service.h"

#include "host/network/http_session.h"
#include "host/platform/preference_store.h"
#include "host/platform/private_file.h"
#include "host/platform/standard_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <exception>
#include <stdexcept>

namespace {

const QString kAvatarLocalPath = QStringLiteral("avatar_local_path");

} // namespace

AvatarService &AvatarService::instance()
{
    // Created on first use and never freed.
    static AvatarService *const service = new AvatarService();
    return *service;
}

AvatarService &avatarService = AvatarService::instance();

QString AvatarService::extensionForUrl(const QString &url)
{
    const qsizetype separator = std::max(url.lastIndexOf(QLatin1Char('/')), url.lastIndexOf(QLatin1Char('\\')));
    const QString lastPart = url.mid(separator + 1);
    const qsizetype dot = lastPart.lastIndexOf(QLatin1Char('.'));
    // No dot, or only a leading one (".hidden"), means no extension.
    QString extension = dot <= 0 ? QString() : lastPart.mid(dot);
    const qsizetype question = extension.indexOf(QLatin1Char('?'));
    if (question >= 0) {
        extension.truncate(question);
    }
    return extension.isEmpty() ? QStringLiteral(".jpg") : extension;
}

QCoro::Task<std::optional<QString>> AvatarService::getLocalAvatar()
{
    PreferenceStore &prefs = PreferenceStore::instance();
    const std::optional<QString> path = prefs.readText(kAvatarLocalPath);
    if (!path) {
        co_return std::nullopt;
    }
    if (QFileInfo(*path).isFile()) {
        co_return path;
    }
    prefs.remove(kAvatarLocalPath);
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> AvatarService::setLocalAvatarFromUrl(std::optional<QString> url)
{
    if (!url || url->isEmpty()) {
        auto clearing = clearLocalAvatar();
        co_await std::move(clearing);
        co_return std::nullopt;
    }
    try {
        QNetworkRequest request{QUrl(*url)};
        auto read = readHttpReply(HttpSession::instance().get(request), maxPictureBytes);
        const HttpResponse response = co_await std::move(read);
        if (response.statusCode != 200) {
            throw std::runtime_error("Failed to download image: " + std::to_string(response.statusCode));
        }
        const QString folder = StandardFolders::instance().documents();
        makePrivateFolders(folder);
        const QString path = QDir(folder).filePath(QStringLiteral("user_avatar") + extensionForUrl(*url));
        writePrivateFile(path, response.bodyBytes);
        PreferenceStore::instance().writeText(kAvatarLocalPath, path);
        alog.i(QStringLiteral("Avatar saved to: ") + QDir::toNativeSeparators(path));
        co_return path;
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: Could not set the avatar: ") + QString::fromUtf8(error.what()));
    }
    co_return std::nullopt;
}

QCoro::Task<> AvatarService::clearLocalAvatar()
{
    PreferenceStore &prefs = PreferenceStore::instance();
    const std::optional<QString> path = prefs.readText(kAvatarLocalPath);
    if (path) {
        const QFileInfo info(*path);
        if (info.exists() || info.isSymLink()) {
            QFile file(*path);
            if (!file.remove()) {
                alog.e(QStringLiteral("ERROR: Could not delete old avatar file: ") + file.errorString());
            }
        }
    }
    prefs.remove(kAvatarLocalPath);
    co_return;
}
