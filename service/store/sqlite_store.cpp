#include "service/store/sqlite_store.h"

#include <sqlite3.h>

#include <sys/stat.h>

#include <chrono>
#include <stdexcept>
#include <thread>
#include <variant>

namespace varnu::service {

namespace {

// The schema's history: migration i brings version i to i + 1. Only ever
// append; a released migration never changes.
const char *const kMigrations[] = {
    // 1: accounts, refresh tokens, failed sign-ins, rate counters.
    R"sql(
    CREATE TABLE accounts (
        id INTEGER PRIMARY KEY,
        email TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL,
        password_hash TEXT NOT NULL,
        administrator INTEGER NOT NULL DEFAULT 0,
        disabled INTEGER NOT NULL DEFAULT 0,
        avatar_key TEXT NOT NULL UNIQUE,
        created_at INTEGER NOT NULL
    );
    CREATE TABLE refresh_tokens (
        token_hash BLOB PRIMARY KEY,
        chain_id TEXT NOT NULL,
        account_id INTEGER NOT NULL REFERENCES accounts(id),
        created_at INTEGER NOT NULL,
        expires_at INTEGER NOT NULL,
        used_at INTEGER
    );
    CREATE INDEX refresh_tokens_by_chain ON refresh_tokens(chain_id);
    CREATE INDEX refresh_tokens_by_account ON refresh_tokens(account_id);
    CREATE TABLE revoked_chains (
        chain_id TEXT PRIMARY KEY,
        revoked_at INTEGER NOT NULL
    );
    CREATE TABLE sign_in_failures (
        key TEXT PRIMARY KEY,
        count INTEGER NOT NULL,
        last_at INTEGER NOT NULL,
        forget_at INTEGER NOT NULL
    );
    CREATE TABLE rate_counters (
        key TEXT PRIMARY KEY,
        window_start INTEGER NOT NULL,
        count INTEGER NOT NULL
    );
    )sql",
};

using Value = std::variant<std::int64_t, std::string>;

[[noreturn]] void fail(sqlite3 *db, const std::string &what)
{
    throw std::runtime_error(what + ": " + (db ? sqlite3_errmsg(db) : "out of memory"));
}

// One prepared statement with its parameters bound in order.
class Statement
{
public:
    Statement(sqlite3 *db, const char *sql, std::initializer_list<Value> parameters) : _db(db)
    {
        if (sqlite3_prepare_v2(db, sql, -1, &_statement, nullptr) != SQLITE_OK) {
            fail(db, "could not prepare a statement");
        }
        int index = 1;
        for (const Value &value : parameters) {
            const int result = std::holds_alternative<std::int64_t>(value)
                                   ? sqlite3_bind_int64(_statement, index, std::get<std::int64_t>(value))
                                   : sqlite3_bind_text(_statement, index, std::get<std::string>(value).data(),
                                                       static_cast<int>(std::get<std::string>(value).size()),
                                                       SQLITE_TRANSIENT);
            if (result != SQLITE_OK) {
                fail(db, "could not bind a parameter");
            }
            ++index;
        }
    }
    ~Statement() { sqlite3_finalize(_statement); }
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;

    // True while there is a row; throws on an error.
    bool step()
    {
        const int result = sqlite3_step(_statement);
        if (result == SQLITE_ROW) {
            return true;
        }
        if (result == SQLITE_DONE) {
            return false;
        }
        if (result == SQLITE_CONSTRAINT) {
            throw AccountExists(sqlite3_errmsg(_db));
        }
        fail(_db, "a statement failed");
    }
    void run()
    {
        while (step()) {
        }
    }
    std::int64_t integer(int column) const { return sqlite3_column_int64(_statement, column); }
    bool isNull(int column) const { return sqlite3_column_type(_statement, column) == SQLITE_NULL; }
    std::string text(int column) const
    {
        const auto *bytes = reinterpret_cast<const char *>(sqlite3_column_text(_statement, column));
        return bytes ? std::string(bytes, static_cast<std::size_t>(sqlite3_column_bytes(_statement, column))) : std::string();
    }

private:
    sqlite3 *_db;
    sqlite3_stmt *_statement = nullptr;
};

void execute(sqlite3 *db, const char *sql)
{
    char *message = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
        const std::string text = message ? message : "unknown error";
        sqlite3_free(message);
        throw std::runtime_error(std::string("database statement failed: ") + text);
    }
}

constexpr const char *kAccountColumns =
    "SELECT id, email, name, password_hash, administrator, disabled, avatar_key, created_at FROM accounts ";

Account readAccount(const Statement &row)
{
    Account account;
    account.id = row.integer(0);
    account.email = row.text(1);
    account.name = row.text(2);
    account.passwordHash = row.text(3);
    account.administrator = row.integer(4) != 0;
    account.disabled = row.integer(5) != 0;
    account.avatarKey = row.text(6);
    account.createdAt = row.integer(7);
    return account;
}

} // namespace

// BEGIN IMMEDIATE ... COMMIT, rolled back when left by an exception.
class SqliteStore::Transaction
{
public:
    explicit Transaction(sqlite3 *db) : _db(db) { execute(_db, "BEGIN IMMEDIATE"); }
    ~Transaction()
    {
        if (!_done) {
            sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
        }
    }
    void commit()
    {
        execute(_db, "COMMIT");
        _done = true;
    }

private:
    sqlite3 *_db;
    bool _done = false;
};

SqliteStore::SqliteStore(const std::filesystem::path &file)
{
    // Created owner-only; SQLite gives its -wal and -shm files the same mode.
    const mode_t old = ::umask(077);
    const int result = sqlite3_open_v2(file.c_str(), &_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                                       nullptr);
    ::umask(old);
    if (result != SQLITE_OK) {
        const std::string message = _db ? sqlite3_errmsg(_db) : "out of memory";
        sqlite3_close(_db);
        _db = nullptr;
        throw std::runtime_error("could not open the database " + file.string() + ": " + message);
    }
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    try {
        sqlite3_busy_timeout(_db, 5000);
        execute(_db, "PRAGMA foreign_keys = ON");
        // Turning a new file to WAL can meet another connection that is
        // setting up the same file; SQLite then answers "locked" at once,
        // without waiting through the busy timeout. Wait here instead.
        for (int attempt = 0;; ++attempt) {
            try {
                execute(_db, "PRAGMA journal_mode = WAL");
                break;
            } catch (const std::runtime_error &) {
                const int code = sqlite3_errcode(_db) & 0xff;
                if ((code != SQLITE_BUSY && code != SQLITE_LOCKED) || attempt >= 500) {
                    throw;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        }
        // Each commit reaches the disk before it returns, so a rotated
        // refresh token or a new account outlives a power failure too.
        execute(_db, "PRAGMA synchronous = FULL");
        _migrate();
    } catch (...) {
        sqlite3_close(_db);
        _db = nullptr;
        throw;
    }
}

SqliteStore::~SqliteStore()
{
    sqlite3_close(_db);
}

int SqliteStore::currentSchemaVersion()
{
    return static_cast<int>(std::size(kMigrations));
}

int SqliteStore::schemaVersion()
{
    std::lock_guard lock(_mutex);
    Statement query(_db, "SELECT version FROM schema_version", {});
    return query.step() ? static_cast<int>(query.integer(0)) : 0;
}

void SqliteStore::_migrate()
{
    Transaction transaction(_db);
    execute(_db, "CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    {
        Statement query(_db, "SELECT version FROM schema_version", {});
        if (query.step()) {
            version = static_cast<int>(query.integer(0));
        } else {
            Statement(_db, "INSERT INTO schema_version (version) VALUES (0)", {}).run();
        }
    }
    if (version > currentSchemaVersion()) {
        throw std::runtime_error("the database has schema version " + std::to_string(version) +
                                 ", newer than this service knows (" + std::to_string(currentSchemaVersion()) + ")");
    }
    for (; version < currentSchemaVersion(); ++version) {
        execute(_db, kMigrations[version]);
        Statement(_db, "UPDATE schema_version SET version = ?", {std::int64_t(version + 1)}).run();
    }
    transaction.commit();
}

Account SqliteStore::_insertAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                                    const std::string &avatarKey, std::int64_t now)
{
    Statement count(_db, "SELECT COUNT(*) FROM accounts", {});
    count.step();
    const bool first = count.integer(0) == 0;
    Statement insert(_db,
                     "INSERT INTO accounts (email, name, password_hash, administrator, avatar_key, created_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     {email, name, passwordHash, std::int64_t(first ? 1 : 0), avatarKey, now});
    insert.run();
    Account account;
    account.id = sqlite3_last_insert_rowid(_db);
    account.email = email;
    account.name = name;
    account.passwordHash = passwordHash;
    account.administrator = first;
    account.avatarKey = avatarKey;
    account.createdAt = now;
    return account;
}

Account SqliteStore::createAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                                   const std::string &avatarKey, std::int64_t now)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Account account = _insertAccount(email, name, passwordHash, avatarKey, now);
    transaction.commit();
    return account;
}

std::optional<Account> SqliteStore::createFirstAccount(const std::string &email, const std::string &name,
                                                       const std::string &passwordHash, const std::string &avatarKey,
                                                       std::int64_t now)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement count(_db, "SELECT COUNT(*) FROM accounts", {});
    count.step();
    if (count.integer(0) != 0) {
        return std::nullopt;
    }
    Account account = _insertAccount(email, name, passwordHash, avatarKey, now);
    transaction.commit();
    return account;
}

std::optional<Account> SqliteStore::_accountWhere(const char *condition, const std::string &text, std::int64_t number)
{
    std::lock_guard lock(_mutex);
    const std::string sql = std::string(kAccountColumns) + condition;
    Statement query(_db, sql.c_str(), {text.empty() ? Value(number) : Value(text)});
    if (!query.step()) {
        return std::nullopt;
    }
    return readAccount(query);
}

std::optional<Account> SqliteStore::accountByEmail(const std::string &email)
{
    return email.empty() ? std::nullopt : _accountWhere("WHERE email = ?", email, 0);
}

std::optional<Account> SqliteStore::accountById(std::int64_t id)
{
    return _accountWhere("WHERE id = ?", {}, id);
}

std::optional<Account> SqliteStore::accountByAvatarKey(const std::string &avatarKey)
{
    return avatarKey.empty() ? std::nullopt : _accountWhere("WHERE avatar_key = ?", avatarKey, 0);
}

std::vector<Account> SqliteStore::accounts()
{
    std::lock_guard lock(_mutex);
    const std::string sql = std::string(kAccountColumns) + "ORDER BY id";
    Statement query(_db, sql.c_str(), {});
    std::vector<Account> all;
    while (query.step()) {
        all.push_back(readAccount(query));
    }
    return all;
}

std::int64_t SqliteStore::accountCount()
{
    std::lock_guard lock(_mutex);
    Statement query(_db, "SELECT COUNT(*) FROM accounts", {});
    query.step();
    return query.integer(0);
}

bool SqliteStore::disableAccount(const std::string &email)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement find(_db, "SELECT id FROM accounts WHERE email = ?", {email});
    if (!find.step()) {
        return false;
    }
    const std::int64_t id = find.integer(0);
    Statement(_db, "UPDATE accounts SET disabled = 1 WHERE id = ?", {id}).run();
    Statement(_db,
              "INSERT OR IGNORE INTO revoked_chains (chain_id, revoked_at) "
              "SELECT DISTINCT chain_id, strftime('%s','now') FROM refresh_tokens WHERE account_id = ?",
              {id})
        .run();
    transaction.commit();
    return true;
}

void SqliteStore::storeRefreshToken(const std::string &tokenHash, const std::string &chainId, std::int64_t accountId,
                                    std::int64_t now, std::int64_t expiresAt)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement(_db,
              "INSERT INTO refresh_tokens (token_hash, chain_id, account_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
              {tokenHash, chainId, accountId, now, expiresAt})
        .run();
    // Expired tokens are of no use to anyone.
    Statement(_db, "DELETE FROM refresh_tokens WHERE expires_at < ?", {now}).run();
    transaction.commit();
}

RefreshOutcome SqliteStore::rotateRefreshToken(const std::string &tokenHash, const std::string &successorHash,
                                               std::int64_t now, std::int64_t expiresAt, std::int64_t graceSeconds)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement find(_db,
                   "SELECT t.chain_id, t.account_id, t.expires_at, t.used_at, "
                   "EXISTS (SELECT 1 FROM revoked_chains r WHERE r.chain_id = t.chain_id), a.disabled "
                   "FROM refresh_tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = ?",
                   {tokenHash});
    RefreshOutcome outcome;
    if (!find.step()) {
        return outcome;  // unknown
    }
    const std::string chainId = find.text(0);
    RefreshTokenState state;
    state.accountId = outcome.accountId = find.integer(1);
    state.expiresAt = find.integer(2);
    if (!find.isNull(3)) {
        state.usedAt = find.integer(3);
    }
    state.chainRevoked = find.integer(4) != 0;
    state.accountDisabled = find.integer(5) != 0;
    switch (refreshAction(state, now, graceSeconds)) {
    case RefreshAction::refuseRevoked: outcome.kind = RefreshOutcome::Kind::revoked; return outcome;
    case RefreshAction::refuseUnknown: outcome.kind = RefreshOutcome::Kind::unknown; return outcome;
    case RefreshAction::revokeChain:
        Statement(_db, "INSERT OR IGNORE INTO revoked_chains (chain_id, revoked_at) VALUES (?, ?)", {chainId, now}).run();
        transaction.commit();
        outcome.kind = RefreshOutcome::Kind::reused;
        return outcome;
    case RefreshAction::rotate: break;
    }
    const bool used = state.usedAt.has_value();
    if (!used) {
        Statement(_db, "UPDATE refresh_tokens SET used_at = ? WHERE token_hash = ?", {now, tokenHash}).run();
    }
    Statement(_db,
              "INSERT INTO refresh_tokens (token_hash, chain_id, account_id, created_at, expires_at) VALUES (?, ?, ?, ?, ?)",
              {successorHash, chainId, outcome.accountId, now, expiresAt})
        .run();
    transaction.commit();
    outcome.kind = RefreshOutcome::Kind::rotated;
    return outcome;
}

Store::Failures SqliteStore::signInFailures(const std::string &key, std::int64_t now)
{
    std::lock_guard lock(_mutex);
    Statement query(_db, "SELECT count, last_at FROM sign_in_failures WHERE key = ? AND forget_at > ?", {key, now});
    Failures failures;
    if (query.step()) {
        failures.count = static_cast<int>(query.integer(0));
        failures.lastAt = query.integer(1);
    }
    return failures;
}

void SqliteStore::recordSignInFailure(const std::string &key, std::int64_t now, std::int64_t forgetAfter)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement(_db, "DELETE FROM sign_in_failures WHERE forget_at <= ?", {now}).run();
    Statement(_db,
              "INSERT INTO sign_in_failures (key, count, last_at, forget_at) VALUES (?, 1, ?, ?) "
              "ON CONFLICT(key) DO UPDATE SET count = count + 1, last_at = excluded.last_at, forget_at = excluded.forget_at",
              {key, now, now + forgetAfter})
        .run();
    transaction.commit();
}

void SqliteStore::clearSignInFailures(const std::string &key)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement(_db, "DELETE FROM sign_in_failures WHERE key = ?", {key}).run();
    transaction.commit();
}

int SqliteStore::countInWindow(const std::string &key, std::int64_t windowStart)
{
    std::lock_guard lock(_mutex);
    Transaction transaction(_db);
    Statement upsert(_db,
                     "INSERT INTO rate_counters (key, window_start, count) VALUES (?, ?, 1) "
                     "ON CONFLICT(key) DO UPDATE SET "
                     "count = CASE WHEN window_start = excluded.window_start THEN count + 1 ELSE 1 END, "
                     "window_start = excluded.window_start RETURNING count",
                     {key, windowStart});
    const int count = upsert.step() ? static_cast<int>(upsert.integer(0)) : 1;
    upsert.run();
    transaction.commit();
    return count;
}

} // namespace varnu::service
