#include "host/platform/settings_preference_store.h"

#include <stdexcept>

SettingsPreferenceStore::SettingsPreferenceStore() : _settings(std::make_unique<QSettings>()) {}

SettingsPreferenceStore::SettingsPreferenceStore(const QString &iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
}

std::optional<QString> SettingsPreferenceStore::readText(const QString &key)
{
    const QVariant value = _settings->value(key);
    if (!value.isValid() || !value.canConvert<QString>()) {
        return std::nullopt;
    }
    return value.toString();
}

std::optional<bool> SettingsPreferenceStore::readBool(const QString &key)
{
    const QVariant value = _settings->value(key);
    if (!value.isValid()) {
        return std::nullopt;
    }
    // The ini backend hands booleans back as the texts "true" and "false".
    if (value.typeId() == QMetaType::Bool) {
        return value.toBool();
    }
    const QString text = value.toString();
    if (text == QLatin1String("true")) {
        return true;
    }
    if (text == QLatin1String("false")) {
        return false;
    }
    return std::nullopt;
}

void SettingsPreferenceStore::writeText(const QString &key, const QString &value)
{
    _settings->setValue(key, value);
    _sync(key);
}

void SettingsPreferenceStore::writeBool(const QString &key, bool value)
{
    _settings->setValue(key, value);
    _sync(key);
}

void SettingsPreferenceStore::remove(const QString &key)
{
    _settings->remove(key);
    _sync(key);
}

void SettingsPreferenceStore::_sync(const QString &key)
{
    _settings->sync();
    if (_settings->status() != QSettings::NoError) {
        throw std::runtime_error(QStringLiteral("Could not write the preference \"%1\" to %2")
                                     .arg(key, _settings->fileName())
                                     .toStdString());
    }
}
