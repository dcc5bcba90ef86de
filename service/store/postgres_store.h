#pragma once

// A PostgreSQL database shared by several instances of the service (libpq).
// The same tables as the embedded database, versioned the same way; the
// migrations run inside one transaction under an advisory lock, so
// instances that start together migrate once. Every operation is one
// transaction on a connection of a small pool; a connection found dead (the
// server restarted) is opened again, and while the server cannot be reached
// every operation throws StoreUnavailable.

#include "service/store/store.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct pg_conn;

namespace varnu::service {

class PostgresStore final : public Store
{
public:
    // url: postgresql://USER@HOST:PORT/NAME (libpq reads the password from
    // ~/.pgpass or PGPASSWORD). connections: how many may be open at once
    // (one per thread that calls the store). Throws StoreUnavailable when
    // the server cannot be reached, std::runtime_error when the database
    // cannot be migrated or was written by a newer version of the service.
    explicit PostgresStore(std::string url, int connections = 2);
    ~PostgresStore() override;
    PostgresStore(const PostgresStore &) = delete;
    PostgresStore &operator=(const PostgresStore &) = delete;

    static int currentSchemaVersion();
    int schemaVersion();

    Account createAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                          const std::string &avatarKey, std::int64_t now) override;
    std::optional<Account> createFirstAccount(const std::string &email, const std::string &name,
                                              const std::string &passwordHash, const std::string &avatarKey,
                                              std::int64_t now) override;
    std::optional<Account> accountByEmail(const std::string &email) override;
    std::optional<Account> accountById(std::int64_t id) override;
    std::optional<Account> accountByAvatarKey(const std::string &avatarKey) override;
    std::vector<Account> accounts() override;
    std::int64_t accountCount() override;
    bool disableAccount(const std::string &email) override;

    void storeRefreshToken(const std::string &tokenHash, const std::string &chainId, std::int64_t accountId,
                           std::int64_t now, std::int64_t expiresAt) override;
    RefreshOutcome rotateRefreshToken(const std::string &tokenHash, const std::string &successorHash, std::int64_t now,
                                      std::int64_t expiresAt, std::int64_t graceSeconds) override;

    Failures signInFailures(const std::string &key, std::int64_t now) override;
    void recordSignInFailure(const std::string &key, std::int64_t now, std::int64_t forgetAfter) override;
    void clearSignInFailures(const std::string &key) override;

    int countInWindow(const std::string &key, std::int64_t windowStart) override;

    // The URL without its password, for messages.
    static std::string shownUrl(const std::string &url);

private:
    class Session;
    pg_conn *_connect();
    pg_conn *_acquire();
    void _release(pg_conn *connection, bool healthy);
    void _migrate(Session &session);
    std::optional<Account> _accountWhere(const char *condition, const std::string &value);
    Account _insertAccount(Session &session, const std::string &email, const std::string &name,
                           const std::string &passwordHash, const std::string &avatarKey, std::int64_t now);

    std::string _url;
    int _capacity;
    int _open = 0;
    std::vector<pg_conn *> _idle;
    std::mutex _mutex;
    std::condition_variable _returned;
};

} // namespace varnu::service
