#pragma once

#include "host/platform/secure_store.h"

// The secure store backed by qtkeychain, under the service name "varnu".
// The library's plaintext fallback is switched off.
class KeychainSecureStore final : public SecureStore
{
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("varnu"));

    QCoro::Task<std::optional<QString>> read(QString key) override;
    QCoro::Task<> write(QString key, QString value) override;
    QCoro::Task<> remove(QString key) override;

private:
    QString _service;
};
