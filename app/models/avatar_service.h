#pragma once

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// Keeps the user's avatar picture as a local file, "user_avatar" plus an
// extension in the documents folder; its path is stored under the
// preference "avatar_local_path".
class AvatarService
{
public:
    static AvatarService &instance();

    AvatarService(const AvatarService &) = delete;
    AvatarService &operator=(const AvatarService &) = delete;

    // The avatar file, or none (a stored path whose file is gone is removed).
    QCoro::Task<std::optional<QString>> getLocalAvatar();
    // Downloads the picture (plain GET, no token) and stores it; none or an
    // empty URL clears the avatar. Failures are logged and yield none.
    QCoro::Task<std::optional<QString>> setLocalAvatarFromUrl(std::optional<QString> url);
    // Deletes the avatar file and forgets its path.
    QCoro::Task<> clearLocalAvatar();

    // The largest picture taken; a larger download fails.
    static constexpr qint64 maxPictureBytes = 8 * 1024 * 1024;

    // The extension for a picture URL: from the last dot of the text after
    // the last slash or backslash, cut at the first "?"; ".jpg" when empty.
    static QString extensionForUrl(const QString &url);

private:
    AvatarService() = default;
};

extern AvatarService &avatarService;
