#include "app/models/app_settings.h"

#include "app/models/avatar_service.h"
#include "host/platform/preference_store.h"
#include "utils/app_logger.h"

#include <exception>

namespace {

const QString kIdProvider = QStringLiteral("id_provider");
const QString kEmail = QStringLiteral("email");
const QString kName = QStringLiteral("name");
const QString kIsAutoSnapping = QStringLiteral("is_auto_snapping");
const QString kHasRealtimeInfo = QStringLiteral("has_realtime_info");

} // namespace

AppSettings &AppSettings::instance()
{
    // Created on first use and never freed.
    static AppSettings *const settings = new AppSettings();
    return *settings;
}

AppSettings &appSettings = AppSettings::instance();

PreferenceStore &AppSettings::_store()
{
    // The handle is the registered facility itself, looked up on each use, so
    // a store replaced after loading (tests swap fakes) is never left dangling.
    return PreferenceStore::instance();
}

QCoro::Task<> AppSettings::ensureInitialized()
{
    PreferenceStore &prefs = _store();
    _idProvider = prefs.readText(kIdProvider);
    _email = prefs.readText(kEmail);
    _name = prefs.readText(kName);
    auto lookup = avatarService.getLocalAvatar();
    _localAvatar = co_await std::move(lookup);
    _isAutoSnapping = prefs.readBool(kIsAutoSnapping).value_or(false);
    _hasRealtimeInfo = prefs.readBool(kHasRealtimeInfo).value_or(false);
    if (!_idProvider || !_email || !_name) {
        // A partial identity counts as none; the stored keys stay as they are.
        _idProvider.reset();
        _email.reset();
        _name.reset();
        _localAvatar.reset();
    }
}

QCoro::Task<> AppSettings::setUserInfo(std::optional<UserInfo> info)
{
    _idProvider = info ? std::optional(info->idProvider) : std::nullopt;
    _email = info ? std::optional(info->email) : std::nullopt;
    _name = info ? std::optional(info->name) : std::nullopt;
    const std::optional<QString> avatarUrl = info ? info->avatarUrl : std::nullopt;
    const quint64 clears = _clears;
    // A named task: see the note on co_await temporaries in api_service.cpp.
    auto download = avatarService.setLocalAvatarFromUrl(avatarUrl);
    // Download failures are logged inside; what can still fail here is the
    // preference store while the old avatar is cleared. The new identity is
    // already in memory, so the screens are told about it before the
    // failure is passed on.
    std::optional<QString> avatar;
    std::exception_ptr avatarFailure;
    try {
        avatar = co_await std::move(download);
    } catch (...) {
        avatarFailure = std::current_exception();
    }
    if (_clears != clears) {
        // Cleared (signed out) while the picture was on its way: the
        // identity stays cleared, and the picture saved meanwhile goes too,
        // unless a new identity has come since.
        if (avatar && !_email) {
            auto clearing = avatarService.clearLocalAvatar();
            co_await std::move(clearing);
        }
        co_return;
    }
    _localAvatar = avatar;
    Q_EMIT changed();
    if (avatarFailure) {
        std::rethrow_exception(avatarFailure);
    }
    PreferenceStore &store = _store();
    store.writeText(kIdProvider, _idProvider.value_or(QString()));
    store.writeText(kEmail, _email.value_or(QString()));
    store.writeText(kName, _name.value_or(QString()));
}

QCoro::Task<> AppSettings::clearUserInfo()
{
    ++_clears;
    _idProvider.reset();
    _email.reset();
    _name.reset();
    _localAvatar.reset();
    Q_EMIT changed();
    PreferenceStore &store = _store();
    store.remove(kIdProvider);
    store.remove(kEmail);
    store.remove(kName);
    auto clearing = avatarService.clearLocalAvatar();
    co_await std::move(clearing);
}

void AppSettings::_persistSwitch(const QString &key, bool value)
{
    // The write is not waited for by anyone; its failure is only logged and
    // the member keeps the new value.
    try {
        _store().writeBool(key, value);
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: Could not save \"%1\": %2").arg(key, QString::fromUtf8(error.what())));
    }
}

void AppSettings::setIsAutoSnapping(bool value)
{
    _isAutoSnapping = value;
    _persistSwitch(kIsAutoSnapping, value);
    Q_EMIT changed();
}

void AppSettings::setHasRealtimeInfo(bool value)
{
    _hasRealtimeInfo = value;
    _persistSwitch(kHasRealtimeInfo, value);
    Q_EMIT changed();
}
