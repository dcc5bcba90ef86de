#pragma once

#include "host/platform/facility.h"

#include <QCoro/QCoroTask>
#include <QString>

#include <optional>

// The platform's secure key store: texts under keys, kept by the operating
// system (Credential Manager on Windows, the Secret Service on Linux).
// Operations fail with std::runtime_error when the store cannot be reached;
// nothing is ever kept in the clear instead.
class SecureStore
{
public:
    static constexpr const char *facilityName = "secure key store";
    static SecureStore &instance() { return Facility<SecureStore>::get(); }

    virtual ~SecureStore() = default;

    // The text under the key, or none when there is no such entry.
    virtual QCoro::Task<std::optional<QString>> read(QString key) = 0;
    virtual QCoro::Task<> write(QString key, QString value) = 0;
    // Deleting a key that does not exist is not an error.
    virtual QCoro::Task<> remove(QString key) = 0;
};
