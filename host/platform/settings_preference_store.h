#pragma once

#include "host/platform/preference_store.h"

#include <QSettings>

#include <memory>

// The preference store on QSettings in the user scope of the organisation
// and application names. Every write is synced at once so a failure is
// reported to the writer instead of being lost at exit. Where the store is
// a file, only the user may read it, and the folders made for it are the
// user's alone.
class SettingsPreferenceStore final : public PreferenceStore
{
public:
    SettingsPreferenceStore();
    // A store in an explicit ini file (used by tests and tools).
    explicit SettingsPreferenceStore(const QString &iniPath);

    std::optional<QString> readText(const QString &key) override;
    std::optional<bool> readBool(const QString &key) override;
    void writeText(const QString &key, const QString &value) override;
    void writeBool(const QString &key, bool value) override;
    void remove(const QString &key) override;

private:
    void _sync(const QString &key);
    bool _isFile() const;
    void _restrictFile() const;

    std::unique_ptr<QSettings> _settings;
};
