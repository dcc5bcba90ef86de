#pragma once

#include "app/models/user_info.h"

#include <QCoro/QCoroTask>
#include <QObject>
#include <QString>

#include <optional>

class PreferenceStore;

// What the program remembers about its user apart from conversations and
// tokens: the identity last reported by the service, a local copy of the
// avatar and two switches, all persisted in the preference store. Screens
// listen to changed(); a present email() means "signed in".
class AppSettings : public QObject
{
    Q_OBJECT

public:
    static AppSettings &instance();

    // Loads every value; does not notify.
    QCoro::Task<> ensureInitialized();

    // Records an identity (or none), refreshes the avatar file, notifies
    // once, then persists the three identity texts. When the identity is
    // cleared while the avatar is downloading, it stays cleared: nothing is
    // notified or persisted.
    QCoro::Task<> setUserInfo(std::optional<UserInfo> info);
    // Forgets the identity, notifies once, removes it from the store and
    // deletes the avatar file.
    QCoro::Task<> clearUserInfo();

    std::optional<QString> idProvider() const { return _idProvider; }
    std::optional<QString> email() const { return _email; }
    std::optional<QString> name() const { return _name; }
    std::optional<QString> localAvatar() const { return _localAvatar; }
    bool isSignedIn() const { return _email.has_value(); }

    bool isAutoSnapping() const { return _isAutoSnapping; }
    bool hasRealtimeInfo() const { return _hasRealtimeInfo; }
    // Both setters store the value, write it in the background and notify,
    // also when the value did not change.
    void setIsAutoSnapping(bool value);
    void setHasRealtimeInfo(bool value);

Q_SIGNALS:
    void changed();

private:
    AppSettings() = default;
    PreferenceStore &_store();
    void _persistSwitch(const QString &key, bool value);

    std::optional<QString> _idProvider;
    std::optional<QString> _email;
    std::optional<QString> _name;
    std::optional<QString> _localAvatar;
    // Counts clearUserInfo calls, so that a setUserInfo that was waiting
    // for the avatar sees it was overtaken.
    quint64 _clears = 0;
    bool _isAutoSnapping = false;
    bool _hasRealtimeInfo = false;
};

extern AppSettings &appSettings;
