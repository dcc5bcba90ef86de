#pragma once

#include "host/platform/preference_store.h"

#include <QMap>
#include <QVariant>

#include <stdexcept>

// An in-memory preference store for unit tests; can be told to fail writes.
class FakePreferenceStore final : public PreferenceStore
{
public:
    std::optional<QString> readText(const QString &key) override
    {
        const QVariant value = values.value(key);
        if (value.typeId() != QMetaType::QString) {
            return std::nullopt;
        }
        return value.toString();
    }

    std::optional<bool> readBool(const QString &key) override
    {
        const QVariant value = values.value(key);
        if (value.typeId() != QMetaType::Bool) {
            return std::nullopt;
        }
        return value.toBool();
    }

    void writeText(const QString &key, const QString &value) override
    {
        _checkWritable(key);
        values.insert(key, value);
    }

    void writeBool(const QString &key, bool value) override
    {
        _checkWritable(key);
        values.insert(key, value);
    }

    void remove(const QString &key) override
    {
        _checkWritable(key);
        values.remove(key);
    }

    QMap<QString, QVariant> values;
    bool failWrites = false;

private:
    void _checkWritable(const QString &key) const
    {
        if (failWrites) {
            throw std::runtime_error(("preference store cannot write " + key).toStdString());
        }
    }
};
