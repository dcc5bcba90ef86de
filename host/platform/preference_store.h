#pragma once

#include "host/platform/facility.h"

#include <QString>

#include <optional>

// The preference store: texts and booleans under keys that persist across
// runs (the registry on Windows, an ini file on Linux). Writes throw
// std::runtime_error when the store cannot be written.
class PreferenceStore
{
public:
    static constexpr const char *facilityName = "preference store";
    static PreferenceStore &instance() { return Facility<PreferenceStore>::get(); }

    virtual ~PreferenceStore() = default;

    virtual std::optional<QString> readText(const QString &key) = 0;
    virtual std::optional<bool> readBool(const QString &key) = 0;
    virtual void writeText(const QString &key, const QString &value) = 0;
    virtual void writeBool(const QString &key, bool value) = 0;
    virtual void remove(const QString &key) = 0;
};
