#include "service/store/postgres_store.h"

#include "service/core/codec.h"

#include <libpq-fe.h>

#include <algorithm>
#include <iterator>
#include <stdexcept>
#include <utility>

namespace varnu::service {

namespace {

// The schema's history, version for version the same tables as the
// embedded database's: migration i brings version i to i + 1. Only ever
// append; a released migration never changes. The limits' keys are bytes
// (BYTEA), since they hold whatever address a client typed.
const char *const kMigrations[] = {
    // 1: accounts, refresh tokens, failed sign-ins, rate counters.
    R"sql(
    CREATE TABLE accounts (
        id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
        email TEXT NOT NULL UNIQUE,
        name TEXT NOT NULL,
        password_hash TEXT NOT NULL,
        administrator BOOLEAN NOT NULL DEFAULT FALSE,
        disabled BOOLEAN NOT NULL DEFAULT FALSE,
        avatar_key TEXT NOT NULL UNIQUE,
        created_at BIGINT NOT NULL
    );
    CREATE TABLE refresh_tokens (
        token_hash TEXT PRIMARY KEY,
        chain_id TEXT NOT NULL,
        account_id BIGINT NOT NULL REFERENCES accounts(id),
        created_at BIGINT NOT NULL,
        expires_at BIGINT NOT NULL,
        used_at BIGINT
    );
    CREATE INDEX refresh_tokens_by_chain ON refresh_tokens(chain_id);
    CREATE INDEX refresh_tokens_by_account ON refresh_tokens(account_id);
    CREATE INDEX refresh_tokens_by_expiry ON refresh_tokens(expires_at);
    CREATE TABLE revoked_chains (
        chain_id TEXT PRIMARY KEY,
        revoked_at BIGINT NOT NULL
    );
    CREATE TABLE sign_in_failures (
        key BYTEA PRIMARY KEY,
        count INTEGER NOT NULL,
        last_at BIGINT NOT NULL,
        forget_at BIGINT NOT NULL
    );
    CREATE TABLE rate_counters (
        key BYTEA PRIMARY KEY,
        window_start BIGINT NOT NULL,
        count INTEGER NOT NULL
    );
    )sql",
};

// Taken by every instance that migrates, for the length of its migration
// transaction: the second instance to start waits and then finds the schema
// up to date. The number is this service's own ("varnu" in ASCII).
constexpr const char *kMigrationLock = "SELECT pg_advisory_xact_lock(491328385653)";

// One parameter of a statement: text, or bytes sent as they are.
struct Param
{
    Param(std::string text) : value(std::move(text)) {}
    Param(const char *text) : value(text) {}
    Param(std::int64_t number) : value(std::to_string(number)) {}
    static Param bytes(std::string raw)
    {
        Param param(std::move(raw));
        param.binary = true;
        return param;
    }
    std::string value;
    bool binary = false;
};

// Text PostgreSQL can hold in a TEXT column: UTF-8 without a NUL byte.
bool storable(const std::string &text)
{
    return text.find('\0') == std::string::npos && isValidUtf8(text);
}

class Result
{
public:
    explicit Result(PGresult *result) : _result(result) {}
    ~Result() { PQclear(_result); }
    Result(Result &&other) noexcept : _result(std::exchange(other._result, nullptr)) {}
    Result(const Result &) = delete;
    Result &operator=(const Result &) = delete;

    int rows() const { return PQntuples(_result); }
    bool isNull(int row, int column) const { return PQgetisnull(_result, row, column) != 0; }
    std::string text(int row, int column) const
    {
        return std::string(PQgetvalue(_result, row, column), static_cast<std::size_t>(PQgetlength(_result, row, column)));
    }
    std::int64_t integer(int row, int column) const { return std::stoll(text(row, column)); }
    bool boolean(int row, int column) const { return text(row, column) == "t"; }

private:
    PGresult *_result;
};

constexpr const char *kAccountColumns =
    "SELECT id, email, name, password_hash, administrator, disabled, avatar_key, created_at FROM accounts ";

Account readAccount(const Result &rows, int row)
{
    Account account;
    account.id = rows.integer(row, 0);
    account.email = rows.text(row, 1);
    account.name = rows.text(row, 2);
    account.passwordHash = rows.text(row, 3);
    account.administrator = rows.boolean(row, 4);
    account.disabled = rows.boolean(row, 5);
    account.avatarKey = rows.text(row, 6);
    account.createdAt = rows.integer(row, 7);
    return account;
}

std::string firstLine(const char *message)
{
    std::string text = message ? message : "unknown error";
    const auto end = text.find('\n');
    return end == std::string::npos ? text : text.substr(0, end);
}

} // namespace

// One connection of the pool for one operation: its transaction, and its
// return to the pool (or its end, when it broke).
class PostgresStore::Session
{
public:
    explicit Session(PostgresStore &store) : _store(store), _connection(store._acquire()) {}
    ~Session()
    {
        if (_inTransaction && !_broken) {
            PQclear(PQexec(_connection, "ROLLBACK"));
        }
        _store._release(_connection, !_broken && PQstatus(_connection) == CONNECTION_OK);
    }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    void begin()
    {
        _check(_first([this] { return PQexec(_connection, "BEGIN"); }));
        _inTransaction = true;
    }
    void commit()
    {
        _check(PQexec(_connection, "COMMIT"));
        _inTransaction = false;
    }

    Result run(const char *sql, std::initializer_list<Param> parameters = {})
    {
        std::vector<const char *> values;
        std::vector<int> lengths;
        std::vector<int> formats;
        for (const Param &param : parameters) {
            if (!param.binary && !storable(param.value)) {
                throw std::invalid_argument("a text for the database is not UTF-8 or holds a NUL byte");
            }
            values.push_back(param.value.data());
            lengths.push_back(static_cast<int>(param.value.size()));
            formats.push_back(param.binary ? 1 : 0);
        }
        return _check(_first([&] {
            return PQexecParams(_connection, sql, static_cast<int>(values.size()), nullptr, values.data(), lengths.data(),
                                formats.data(), 0);
        }));
    }
    // Several statements without parameters (the migrations).
    void script(const char *sql)
    {
        _check(_first([&] { return PQexec(_connection, sql); }));
    }

private:
    // The session's first command. A connection that waited in the pool
    // while the server restarted fails it before anything was done, so it
    // is opened again once and the command sent again.
    template<typename Send>
    PGresult *_first(Send send)
    {
        PGresult *result = send();
        if (!_sentBefore && PQresultStatus(result) != PGRES_COMMAND_OK && PQresultStatus(result) != PGRES_TUPLES_OK &&
            PQstatus(_connection) == CONNECTION_BAD) {
            PQclear(result);
            PQreset(_connection);
            if (PQstatus(_connection) != CONNECTION_OK) {
                _broken = true;
                throw StoreUnavailable("the database cannot be reached: " + firstLine(PQerrorMessage(_connection)));
            }
            result = send();
        }
        _sentBefore = true;
        return result;
    }

    Result _check(PGresult *raw)
    {
        Result result(raw);
        const ExecStatusType status = PQresultStatus(raw);
        if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) {
            return result;
        }
        const char *state = raw ? PQresultErrorField(raw, PG_DIAG_SQLSTATE) : nullptr;
        const std::string code = state ? state : "";
        const std::string message = firstLine(raw ? PQresultErrorMessage(raw) : PQerrorMessage(_connection));
        // Class 08 is a lost connection; 57P01-57P03 a server shutting down
        // or starting.
        if (PQstatus(_connection) == CONNECTION_BAD || code.rfind("08", 0) == 0 || code.rfind("57P0", 0) == 0) {
            _broken = true;
            throw StoreUnavailable("the database cannot be reached: " + message);
        }
        if (code == "23505") {
            throw AccountExists(message);
        }
        throw std::runtime_error("a database statement failed: " + message);
    }

    PostgresStore &_store;
    pg_conn *_connection;
    bool _inTransaction = false;
    bool _broken = false;
    bool _sentBefore = false;
};

PostgresStore::PostgresStore(std::string url, int connections) : _url(std::move(url)), _capacity(std::max(1, connections))
{
    Session session(*this);
    _migrate(session);
}

PostgresStore::~PostgresStore()
{
    for (pg_conn *connection : _idle) {
        PQfinish(connection);
    }
}

std::string PostgresStore::shownUrl(const std::string &url)
{
    const auto scheme = url.find("://");
    if (scheme == std::string::npos) {
        return "the database";
    }
    std::string shown = url.substr(0, url.find('?'));
    const auto hostStart = scheme + 3;
    const auto at = shown.find('@', hostStart);
    const auto slash = shown.find('/', hostStart);
    if (at != std::string::npos && (slash == std::string::npos || at < slash)) {
        const auto colon = shown.find(':', hostStart);
        if (colon != std::string::npos && colon < at) {
            shown.erase(colon, at - colon);
        }
    }
    return shown;
}

pg_conn *PostgresStore::_connect()
{
    // Keys in order; the URL's own settings come last and win.
    const char *keys[] = {"connect_timeout", "application_name", "client_encoding", "dbname", nullptr};
    const char *values[] = {"5", "varnu-service", "UTF8", _url.c_str(), nullptr};
    pg_conn *connection = PQconnectdbParams(keys, values, 1);
    if (PQstatus(connection) != CONNECTION_OK) {
        const std::string message = firstLine(PQerrorMessage(connection));
        PQfinish(connection);
        throw StoreUnavailable("could not connect to " + shownUrl(_url) + ": " + message);
    }
    // The server's notices ("relation already exists, skipping") are no
    // news for the service's log.
    PQsetNoticeProcessor(connection, [](void *, const char *) {}, nullptr);
    return connection;
}

pg_conn *PostgresStore::_acquire()
{
    std::unique_lock lock(_mutex);
    _returned.wait(lock, [this] { return !_idle.empty() || _open < _capacity; });
    if (!_idle.empty()) {
        pg_conn *connection = _idle.back();
        _idle.pop_back();
        return connection;
    }
    ++_open;
    lock.unlock();
    try {
        return _connect();
    } catch (...) {
        lock.lock();
        --_open;
        _returned.notify_one();
        throw;
    }
}

void PostgresStore::_release(pg_conn *connection, bool healthy)
{
    {
        std::lock_guard lock(_mutex);
        if (healthy) {
            _idle.push_back(connection);
        } else {
            --_open;
        }
    }
    if (!healthy) {
        PQfinish(connection);
    }
    _returned.notify_one();
}

int PostgresStore::currentSchemaVersion()
{
    return static_cast<int>(std::size(kMigrations));
}

int PostgresStore::schemaVersion()
{
    Session session(*this);
    const Result rows = session.run("SELECT version FROM schema_version");
    return rows.rows() > 0 ? static_cast<int>(rows.integer(0, 0)) : 0;
}

void PostgresStore::_migrate(Session &session)
{
    session.begin();
    session.run(kMigrationLock);
    session.run("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)");
    int version = 0;
    const Result rows = session.run("SELECT version FROM schema_version");
    if (rows.rows() > 0) {
        version = static_cast<int>(rows.integer(0, 0));
    } else {
        session.run("INSERT INTO schema_version (version) VALUES (0)");
    }
    if (version > currentSchemaVersion()) {
        throw std::runtime_error("the database has schema version " + std::to_string(version) +
                                 ", newer than this service knows (" + std::to_string(currentSchemaVersion()) + ")");
    }
    for (; version < currentSchemaVersion(); ++version) {
        session.script(kMigrations[version]);
        session.run("UPDATE schema_version SET version = $1", {std::int64_t(version + 1)});
    }
    session.commit();
}

Account PostgresStore::_insertAccount(Session &session, const std::string &email, const std::string &name,
                                      const std::string &passwordHash, const std::string &avatarKey, std::int64_t now)
{
    const Result inserted =
        session.run("INSERT INTO accounts (email, name, password_hash, administrator, avatar_key, created_at) "
                    "VALUES ($1, $2, $3, NOT EXISTS (SELECT 1 FROM accounts), $4, $5) "
                    "RETURNING id, email, name, password_hash, administrator, disabled, avatar_key, created_at",
                    {email, name, passwordHash, avatarKey, now});
    return readAccount(inserted, 0);
}

Account PostgresStore::createAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                                     const std::string &avatarKey, std::int64_t now)
{
    Session session(*this);
    session.begin();
    // One account made at a time across all instances, so exactly one is
    // the first (the administrator).
    session.run("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE");
    Account account = _insertAccount(session, email, name, passwordHash, avatarKey, now);
    session.commit();
    return account;
}

std::optional<Account> PostgresStore::createFirstAccount(const std::string &email, const std::string &name,
                                                         const std::string &passwordHash, const std::string &avatarKey,
                                                         std::int64_t now)
{
    Session session(*this);
    session.begin();
    session.run("LOCK TABLE accounts IN SHARE ROW EXCLUSIVE MODE");
    if (session.run("SELECT 1 FROM accounts LIMIT 1").rows() > 0) {
        return std::nullopt;
    }
    Account account = _insertAccount(session, email, name, passwordHash, avatarKey, now);
    session.commit();
    return account;
}

std::optional<Account> PostgresStore::_accountWhere(const char *condition, const std::string &value)
{
    Session session(*this);
    const std::string sql = std::string(kAccountColumns) + condition;
    const Result rows = session.run(sql.c_str(), {value});
    if (rows.rows() == 0) {
        return std::nullopt;
    }
    return readAccount(rows, 0);
}

std::optional<Account> PostgresStore::accountByEmail(const std::string &email)
{
    // Text the database cannot hold names no account.
    return email.empty() || !storable(email) ? std::nullopt : _accountWhere("WHERE email = $1", email);
}

std::optional<Account> PostgresStore::accountById(std::int64_t id)
{
    return _accountWhere("WHERE id = $1", std::to_string(id));
}

std::optional<Account> PostgresStore::accountByAvatarKey(const std::string &avatarKey)
{
    return avatarKey.empty() || !storable(avatarKey) ? std::nullopt : _accountWhere("WHERE avatar_key = $1", avatarKey);
}

std::vector<Account> PostgresStore::accounts()
{
    Session session(*this);
    const std::string sql = std::string(kAccountColumns) + "ORDER BY id";
    const Result rows = session.run(sql.c_str());
    std::vector<Account> all;
    for (int row = 0; row < rows.rows(); ++row) {
        all.push_back(readAccount(rows, row));
    }
    return all;
}

std::int64_t PostgresStore::accountCount()
{
    Session session(*this);
    return session.run("SELECT COUNT(*) FROM accounts").integer(0, 0);
}

bool PostgresStore::disableAccount(const std::string &email)
{
    if (!storable(email)) {
        return false;
    }
    Session session(*this);
    session.begin();
    const Result found = session.run("UPDATE accounts SET disabled = TRUE WHERE email = $1 RETURNING id", {email});
    if (found.rows() == 0) {
        return false;
    }
    session.run("INSERT INTO revoked_chains (chain_id, revoked_at) "
                "SELECT DISTINCT chain_id, EXTRACT(EPOCH FROM now())::BIGINT FROM refresh_tokens WHERE account_id = $1 "
                "ON CONFLICT DO NOTHING",
                {found.integer(0, 0)});
    session.commit();
    return true;
}

void PostgresStore::storeRefreshToken(const std::string &tokenHash, const std::string &chainId, std::int64_t accountId,
                                      std::int64_t now, std::int64_t expiresAt)
{
    Session session(*this);
    session.begin();
    session.run("INSERT INTO refresh_tokens (token_hash, chain_id, account_id, created_at, expires_at) "
                "VALUES ($1, $2, $3, $4, $5)",
                {tokenHash, chainId, accountId, now, expiresAt});
    // Expired tokens are of no use to anyone.
    session.run("DELETE FROM refresh_tokens WHERE expires_at < $1", {now});
    session.commit();
}

RefreshOutcome PostgresStore::rotateRefreshToken(const std::string &tokenHash, const std::string &successorHash,
                                                 std::int64_t now, std::int64_t expiresAt, std::int64_t graceSeconds)
{
    RefreshOutcome outcome;
    if (!storable(tokenHash)) {
        return outcome;  // unknown
    }
    Session session(*this);
    session.begin();
    // FOR UPDATE: two instances presented the same token wait for each
    // other, so the second sees the first one's use.
    const Result found = session.run(
        "SELECT t.chain_id, t.account_id, t.expires_at, t.used_at, "
        "EXISTS (SELECT 1 FROM revoked_chains r WHERE r.chain_id = t.chain_id), a.disabled "
        "FROM refresh_tokens t JOIN accounts a ON a.id = t.account_id WHERE t.token_hash = $1 FOR UPDATE OF t",
        {tokenHash});
    if (found.rows() == 0) {
        return outcome;  // unknown
    }
    const std::string chainId = found.text(0, 0);
    RefreshTokenState state;
    state.accountId = outcome.accountId = found.integer(0, 1);
    state.expiresAt = found.integer(0, 2);
    if (!found.isNull(0, 3)) {
        state.usedAt = found.integer(0, 3);
    }
    state.chainRevoked = found.boolean(0, 4);
    state.accountDisabled = found.boolean(0, 5);
    switch (refreshAction(state, now, graceSeconds)) {
    case RefreshAction::refuseRevoked: outcome.kind = RefreshOutcome::Kind::revoked; return outcome;
    case RefreshAction::refuseUnknown: outcome.kind = RefreshOutcome::Kind::unknown; return outcome;
    case RefreshAction::revokeChain:
        session.run("INSERT INTO revoked_chains (chain_id, revoked_at) VALUES ($1, $2) ON CONFLICT DO NOTHING",
                    {chainId, now});
        session.commit();
        outcome.kind = RefreshOutcome::Kind::reused;
        return outcome;
    case RefreshAction::rotate: break;
    }
    if (!state.usedAt) {
        session.run("UPDATE refresh_tokens SET used_at = $1 WHERE token_hash = $2", {now, tokenHash});
    }
    session.run("INSERT INTO refresh_tokens (token_hash, chain_id, account_id, created_at, expires_at) "
                "VALUES ($1, $2, $3, $4, $5)",
                {successorHash, chainId, outcome.accountId, now, expiresAt});
    session.commit();
    outcome.kind = RefreshOutcome::Kind::rotated;
    return outcome;
}

Store::Failures PostgresStore::signInFailures(const std::string &key, std::int64_t now)
{
    Session session(*this);
    const Result rows =
        session.run("SELECT count, last_at FROM sign_in_failures WHERE key = $1 AND forget_at > $2", {Param::bytes(key), now});
    Failures failures;
    if (rows.rows() > 0) {
        failures.count = static_cast<int>(rows.integer(0, 0));
        failures.lastAt = rows.integer(0, 1);
    }
    return failures;
}

void PostgresStore::recordSignInFailure(const std::string &key, std::int64_t now, std::int64_t forgetAfter)
{
    Session session(*this);
    session.begin();
    session.run("DELETE FROM sign_in_failures WHERE forget_at <= $1", {now});
    session.run("INSERT INTO sign_in_failures (key, count, last_at, forget_at) VALUES ($1, 1, $2, $3) "
                "ON CONFLICT (key) DO UPDATE SET count = sign_in_failures.count + 1, last_at = excluded.last_at, "
                "forget_at = excluded.forget_at",
                {Param::bytes(key), now, now + forgetAfter});
    session.commit();
}

void PostgresStore::clearSignInFailures(const std::string &key)
{
    Session session(*this);
    session.run("DELETE FROM sign_in_failures WHERE key = $1", {Param::bytes(key)});
}

int PostgresStore::countInWindow(const std::string &key, std::int64_t windowStart)
{
    Session session(*this);
    // One statement, so counts from several instances add up exactly.
    const Result rows = session.run(
        "INSERT INTO rate_counters (key, window_start, count) VALUES ($1, $2, 1) "
        "ON CONFLICT (key) DO UPDATE SET "
        "count = CASE WHEN rate_counters.window_start = excluded.window_start THEN rate_counters.count + 1 ELSE 1 END, "
        "window_start = excluded.window_start RETURNING count",
        {Param::bytes(key), windowStart});
    return rows.rows() > 0 ? static_cast<int>(rows.integer(0, 0)) : 1;
}

} // namespace varnu::service
