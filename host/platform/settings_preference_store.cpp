#include "host/platform/settings_preference_store.h"

#include "host/platform/private_file.h"

#include <QFile>
#include <QFileInfo>

#include <stdexcept>

SettingsPreferenceStore::SettingsPreferenceStore() : _settings(std::make_unique<QSettings>())
{
    _restrictFile();
}

SettingsPreferenceStore::SettingsPreferenceStore(const QString &iniPath)
    : _settings(std::make_unique<QSettings>(iniPath, QSettings::IniFormat))
{
    _restrictFile();
}

bool SettingsPreferenceStore::_isFile() const
{
#ifdef Q_OS_WIN
    return _settings->format() != QSettings::NativeFormat;  // the registry
#else
    return true;
#endif
}

void SettingsPreferenceStore::_restrictFile() const
{
    // The file holds the user's e-mail address and name: owner-only, also
    // when an earlier version left it readable to others.
    if (_isFile() && QFileInfo::exists(_settings->fileName())) {
        QFile::setPermissions(_settings->fileName(), QFile::ReadOwner | QFile::WriteOwner);
    }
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
    // QSettings would create missing folders readable by everyone, and a
    // new file too. It keeps the permissions of a file that exists, so the
    // file is made first, empty and owner-only. Whatever cannot be made
    // here fails the sync below.
    if (_isFile() && !QFileInfo::exists(_settings->fileName())) {
        makePrivateFolders(QFileInfo(_settings->fileName()).absolutePath());
        QFile(_settings->fileName())
            .open(QIODevice::WriteOnly | QIODevice::NewOnly, QFile::ReadOwner | QFile::WriteOwner);
    }
    _settings->sync();
    _restrictFile();
    if (_settings->status() != QSettings::NoError) {
        throw std::runtime_error(QStringLiteral("Could not write the preference \"%1\" to %2")
                                     .arg(key, _settings->fileName())
                                     .toStdString());
    }
}
