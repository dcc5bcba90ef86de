#pragma once

#include "host/platform/secure_store.h"

#include <QCoro/QCoroTimer>

#include <QMap>
#include <QStringList>

#include <chrono>
#include <memory>
#include <stdexcept>

// An in-memory secure store for unit tests. It records every operation and
// can be told to fail, to show how callers handle an unreachable store, and
// to answer only after a turn of the event loop, as the system keychain
// does, so a failure reaches the caller after it suspended. An answer in
// flight keeps its store alive, so a test may install another store while
// the last one is still answering.
class FakeSecureStore final : public SecureStore, public std::enable_shared_from_this<FakeSecureStore>
{
public:
    QCoro::Task<std::optional<QString>> read(QString key) override
    {
        const auto keepAlive = weak_from_this().lock();
        if (asynchronous) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        operations.append(QStringLiteral("read ") + key);
        if (failing) {
            throw std::runtime_error("secure store unavailable");
        }
        if (!entries.contains(key)) {
            co_return std::nullopt;
        }
        co_return entries.value(key);
    }

    QCoro::Task<> write(QString key, QString value) override
    {
        const auto keepAlive = weak_from_this().lock();
        if (asynchronous) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        operations.append(QStringLiteral("write ") + key);
        if (failing) {
            throw std::runtime_error("secure store unavailable");
        }
        entries.insert(key, value);
        co_return;
    }

    QCoro::Task<> remove(QString key) override
    {
        const auto keepAlive = weak_from_this().lock();
        if (asynchronous) {
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
        }
        operations.append(QStringLiteral("delete ") + key);
        if (failing) {
            throw std::runtime_error("secure store unavailable");
        }
        entries.remove(key);
        co_return;
    }

    QMap<QString, QString> entries;
    QStringList operations;
    bool failing = false;
    bool asynchronous = false;
};
