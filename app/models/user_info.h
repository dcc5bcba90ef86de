#pragma once

#include <QString>

#include <optional>

// The signed-in user's identity as the service reports it. Immutable.
struct UserInfo
{
    QString name;
    QString email;
    QString idProvider;
    std::optional<QString> avatarUrl;

    bool operator==(const UserInfo &) const = default;
};
