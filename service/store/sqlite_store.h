#pragma once

// The embedded database: one SQLite file in the state folder, in WAL mode,
// its schema versioned (table schema_version) and brought up to date by the
// migrations in sqlite_store.cpp when it is opened. Every statement is
// prepared with bound parameters; every operation is one transaction. One
// connection, used by one thread at a time (a mutex), waits up to five
// seconds for another process (add-user while serve runs).

#include "service/store/store.h"

#include <filesystem>
#include <mutex>

struct sqlite3;

namespace varnu::service {

class SqliteStore final : public Store
{
public:
    // Opens or creates the database; the file is made owner-only. Throws
    // std::runtime_error when it cannot be opened or migrated, or when it
    // was written by a newer version of the service.
    explicit SqliteStore(const std::filesystem::path &file);
    ~SqliteStore() override;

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

private:
    class Transaction;
    void _migrate();
    Account _insertAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                           const std::string &avatarKey, std::int64_t now);
    std::optional<Account> _accountWhere(const char *condition, const std::string &text, std::int64_t number);

    sqlite3 *_db = nullptr;
    std::mutex _mutex;
};

} // namespace varnu::service
