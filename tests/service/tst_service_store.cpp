// The stores, SQLite and PostgreSQL, through one set of tests: accounts,
// refresh-token rotation and reuse (also between two instances on one
// database), the schema's migrations (also several instances starting at
// once), the rate limit and the slow-down of failed sign-ins, and, for
// PostgreSQL, a server restart under an open store.
#include "service/core/codec.h"
#include "service/core/crypto.h"
#include "service/store/limits.h"
#include "service/store/postgres_store.h"
#include "service/store/sqlite_store.h"

#include "postgres_server.h"

#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

using namespace varnu::service;
using Kind = RefreshOutcome::Kind;

Q_DECLARE_METATYPE(RefreshOutcome::Kind)

namespace {

constexpr std::int64_t kNow = 1'800'000'000;
constexpr std::int64_t kLater = kNow + 30 * 24 * 3600;

std::string hashOf(const std::string &token)
{
    return hexEncode(sha256(token));
}

// Where the store under test keeps its data.
class Backend
{
public:
    virtual ~Backend() = default;
    virtual bool prepare(QString &error) = 0;
    // An empty database.
    virtual void wipe() = 0;
    // One more instance of the service on the same database.
    virtual std::unique_ptr<Store> open() = 0;
    virtual int currentVersion() const = 0;
    virtual int schemaVersion(Store &store) const = 0;
    virtual bool setSchemaVersion(int version) = 0;
    virtual bool isSqlite() const = 0;
    // Stops and starts the database server; false where there is none.
    virtual bool stopServer() { return false; }
    virtual bool startServer() { return false; }
};

class SqliteBackend final : public Backend
{
public:
    std::filesystem::path file() const { return std::filesystem::path(_dir.path().toStdString()) / "test.db"; }
    bool prepare(QString &) override { return _dir.isValid(); }
    void wipe() override
    {
        for (const char *suffix : {"", "-wal", "-shm"}) {
            std::filesystem::remove(file().string() + suffix);
        }
    }
    std::unique_ptr<Store> open() override { return std::make_unique<SqliteStore>(file()); }
    int currentVersion() const override { return SqliteStore::currentSchemaVersion(); }
    int schemaVersion(Store &store) const override { return static_cast<SqliteStore &>(store).schemaVersion(); }
    bool setSchemaVersion(int version) override
    {
        sqlite3 *db = nullptr;
        const std::string sql = "UPDATE schema_version SET version = " + std::to_string(version);
        const bool ok = sqlite3_open(file().c_str(), &db) == SQLITE_OK &&
                        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
        sqlite3_close(db);
        return ok;
    }
    bool isSqlite() const override { return true; }

private:
    QTemporaryDir _dir;
};

class PostgresBackend final : public Backend
{
public:
    bool prepare(QString &error) override
    {
        if (!_server.start()) {
            error = _server.error();
            return false;
        }
        return true;
    }
    void wipe() override { QVERIFY(_server.sql(QStringLiteral("DROP SCHEMA public CASCADE; CREATE SCHEMA public"))); }
    std::unique_ptr<Store> open() override { return std::make_unique<PostgresStore>(_server.url().toStdString(), 2); }
    int currentVersion() const override { return PostgresStore::currentSchemaVersion(); }
    int schemaVersion(Store &store) const override { return static_cast<PostgresStore &>(store).schemaVersion(); }
    bool setSchemaVersion(int version) override
    {
        return _server.sql(QStringLiteral("UPDATE schema_version SET version = %1").arg(version));
    }
    bool isSqlite() const override { return false; }
    bool stopServer() override
    {
        _server.stop();
        return !_server.running();
    }
    bool startServer() override { return _server.start(); }

private:
    varnu::testing::PostgresServer _server;
};

} // namespace

class ServiceStoreTest : public QObject
{
    Q_OBJECT

public:
    explicit ServiceStoreTest(Backend &backend) : _backend(backend) {}

private:
    Backend &_backend;
    std::unique_ptr<Store> _store;
    std::int64_t _account = 0;

private Q_SLOTS:
    void initTestCase()
    {
        QString error;
        QVERIFY2(_backend.prepare(error), qPrintable(error));
    }

    void init()
    {
        _backend.wipe();
        _store = _backend.open();
        _account = _store->createAccount("ada@example.org", "Ada", "hash", "avatar-1", kNow).id;
        _store->storeRefreshToken(hashOf("first"), "chain-1", _account, kNow, kLater);
    }
    void cleanup() { _store.reset(); }
    void cleanupTestCase() { _store.reset(); }

    void theFirstAccountIsTheAdministrator()
    {
        const Account second = _store->createAccount("bob@example.org", "Bob", "hash", "avatar-2", kNow);
        QVERIFY(_store->accountById(_account)->administrator);
        QVERIFY(!second.administrator);
        QVERIFY_THROWS_EXCEPTION(AccountExists, _store->createAccount("ada@example.org", "Ada 2", "h", "avatar-3", kNow));
        QVERIFY(!_store->createFirstAccount("carol@example.org", "Carol", "h", "avatar-4", kNow));
        QCOMPARE(_store->accountCount(), std::int64_t(2));
        QCOMPARE(QString::fromStdString(_store->accountByAvatarKey("avatar-2")->email), QStringLiteral("bob@example.org"));
    }

    // Outside input goes in as parameters, never as SQL.
    void takesHostileTextAsData()
    {
        const std::string email = "x'); DROP TABLE accounts; --@example.org";
        _store->createAccount(email, "Robert'); --", "h", "avatar-x", kNow);
        QVERIFY(_store->accountByEmail(email));
        QVERIFY(!_store->accountByEmail("' OR '1'='1"));
        QCOMPARE(_store->accountCount(), std::int64_t(2));
    }

    // What a client may type as an address, whatever its bytes, finds no
    // account and is counted as its own key, never as a shorter one.
    void takesAnyBytesAsAddress_data()
    {
        QTest::addColumn<QByteArray>("typed");
        QTest::newRow("a NUL byte after an account's address") << QByteArray("ada@example.org\0junk", 20);
        QTest::newRow("not UTF-8") << QByteArray("ada@example.org\xff");
    }
    void takesAnyBytesAsAddress()
    {
        QFETCH(QByteArray, typed);
        const std::string text = typed.toStdString();
        QVERIFY(!_store->accountByEmail(text));
        SignInThrottle throttle(*_store);
        for (int i = 0; i < SignInThrottle::kFreeFailures + 1; ++i) {
            throttle.recordFailure(text, "10.0.0.1", kNow);
        }
        QVERIFY(throttle.waitBeforeTry(text, "10.0.0.2", kNow) > 0);
        QCOMPARE(throttle.waitBeforeTry("ada@example.org", "10.0.0.2", kNow), qint64(0));
    }

    void rotatesRefreshTokens_data()
    {
        QTest::addColumn<qint64>("secondUseAfter");  // seconds after the first use; -1: none
        QTest::addColumn<qint64>("grace");
        QTest::addColumn<Kind>("second");
        QTest::addColumn<Kind>("successorAfterwards");
        QTest::newRow("used once: the successor works") << qint64(-1) << qint64(10) << Kind::rotated << Kind::rotated;
        QTest::newRow("used twice: the chain is revoked") << qint64(60) << qint64(10) << Kind::reused << Kind::revoked;
        QTest::newRow("used twice, strict: revoked at once") << qint64(0) << qint64(0) << Kind::reused << Kind::revoked;
        QTest::newRow("used twice at once: both refreshes are answered") << qint64(2) << qint64(10) << Kind::rotated
                                                                         << Kind::rotated;
    }
    void rotatesRefreshTokens()
    {
        QFETCH(qint64, secondUseAfter);
        QFETCH(qint64, grace);
        QFETCH(Kind, second);
        QFETCH(Kind, successorAfterwards);
        const RefreshOutcome first = _store->rotateRefreshToken(hashOf("first"), hashOf("next"), kNow + 100, kLater, grace);
        QCOMPARE(first.kind, Kind::rotated);
        QCOMPARE(first.accountId, _account);
        if (secondUseAfter >= 0) {
            const RefreshOutcome again =
                _store->rotateRefreshToken(hashOf("first"), hashOf("other"), kNow + 100 + secondUseAfter, kLater, grace);
            QCOMPARE(again.kind, second);
        }
        const RefreshOutcome successor = _store->rotateRefreshToken(hashOf("next"), hashOf("third"), kNow + 200, kLater, grace);
        QCOMPARE(successor.kind, successorAfterwards);
    }

    void refusesUnknownExpiredAndDisabled()
    {
        QCOMPARE(_store->rotateRefreshToken(hashOf("never issued"), hashOf("x"), kNow, kLater, 10).kind, Kind::unknown);
        _store->storeRefreshToken(hashOf("short"), "chain-2", _account, kNow, kNow + 10);
        QCOMPARE(_store->rotateRefreshToken(hashOf("short"), hashOf("y"), kNow + 10, kLater, 10).kind, Kind::unknown);
        QVERIFY(_store->disableAccount("ada@example.org"));
        QCOMPARE(_store->rotateRefreshToken(hashOf("first"), hashOf("z"), kNow + 1, kLater, 10).kind, Kind::revoked);
        QVERIFY(!_store->disableAccount("nobody@example.org"));
    }

    void keepsWhatWasCommittedAcrossARestart()
    {
        _store->rotateRefreshToken(hashOf("first"), hashOf("next"), kNow + 1, kLater, 0);
        _store.reset();
        _store = _backend.open();
        QCOMPARE(_backend.schemaVersion(*_store), _backend.currentVersion());
        QCOMPARE(QString::fromStdString(_store->accountByEmail("ada@example.org")->name), QStringLiteral("Ada"));
        QCOMPARE(_store->rotateRefreshToken(hashOf("first"), hashOf("x"), kNow + 100, kLater, 0).kind, Kind::reused);
    }

    void isOwnerOnly()
    {
        if (!_backend.isSqlite()) {
            QSKIP("the database server keeps its own files");
        }
        const std::filesystem::path file = static_cast<SqliteBackend &>(_backend).file();
        struct stat info{};
        QCOMPARE(::stat(file.c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void refusesADatabaseOfANewerSchema()
    {
        _store.reset();
        QVERIFY(_backend.setSchemaVersion(99));
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, _backend.open());
    }

    void limitsAiCallsPerAccountAndMinute()
    {
        RateLimiter limiter(*_store, 3);
        const std::int64_t minute = kNow - kNow % 60;
        for (int i = 0; i < 3; ++i) {
            QVERIFY(limiter.admit(1, minute + 10).allowed);
        }
        const RateLimiter::Decision refused = limiter.admit(1, minute + 10);
        QVERIFY(!refused.allowed);
        QCOMPARE(refused.retryAfterSeconds, 50);
        QVERIFY(limiter.admit(2, minute + 20).allowed);  // another account
        QVERIFY(limiter.admit(1, minute + 60).allowed);  // the next minute
        RateLimiter unlimited(*_store, 0);
        for (int i = 0; i < 10; ++i) {
            QVERIFY(unlimited.admit(1, minute + 70).allowed);
        }
    }

    void slowsDownFailedSignIns_data()
    {
        QTest::addColumn<int>("failures");
        QTest::addColumn<qint64>("wait");
        QTest::newRow("four") << 4 << qint64(0);
        QTest::newRow("five") << 5 << qint64(1);
        QTest::newRow("eight") << 8 << qint64(8);
        QTest::newRow("thirty") << 30 << qint64(SignInThrottle::kLongestWait);
    }
    void slowsDownFailedSignIns()
    {
        QFETCH(int, failures);
        QFETCH(qint64, wait);
        SignInThrottle throttle(*_store);
        for (int i = 0; i < failures; ++i) {
            throttle.recordFailure("ada@example.org", "10.0.0.1", kNow);
        }
        QCOMPARE(throttle.waitBeforeTry("ada@example.org", "10.0.0.9", kNow), wait);  // per account
        QCOMPARE(throttle.waitBeforeTry("bob@example.org", "10.0.0.1", kNow), wait);  // per address
        QCOMPARE(throttle.waitBeforeTry("bob@example.org", "10.0.0.9", kNow), qint64(0));
        QCOMPARE(throttle.waitBeforeTry("ada@example.org", "10.0.0.9", kNow + wait), qint64(0));
        throttle.recordSuccess("ada@example.org");
        QCOMPARE(throttle.waitBeforeTry("ada@example.org", "10.0.0.9", kNow), qint64(0));
        // Forgotten a day after the last failure.
        QCOMPARE(throttle.waitBeforeTry("bob@example.org", "10.0.0.1", kNow + SignInThrottle::kForgetAfter), qint64(0));
    }

    // Instances on one database: a token rotated by one is a reused token
    // for the other, and the first account is made once.
    void refusesAReuseOnAnotherInstance()
    {
        const std::unique_ptr<Store> other = _backend.open();
        QCOMPARE(_store->rotateRefreshToken(hashOf("first"), hashOf("next"), kNow + 1, kLater, 10).kind, Kind::rotated);
        QCOMPARE(other->rotateRefreshToken(hashOf("first"), hashOf("x"), kNow + 60, kLater, 10).kind, Kind::reused);
        QCOMPARE(_store->rotateRefreshToken(hashOf("next"), hashOf("y"), kNow + 61, kLater, 10).kind, Kind::revoked);
    }

    // Several instances starting together on an empty database migrate it
    // once, and counters they add to at once add up exactly.
    void instancesShareOneDatabase()
    {
        _store.reset();
        _backend.wipe();
        constexpr int kInstances = 4;
        constexpr int kCalls = 25;
        std::vector<std::unique_ptr<Store>> stores(kInstances);
        std::atomic<int> failures{0};
        std::atomic<int> firstAccounts{0};
        {
            std::vector<std::jthread> starting;
            for (int i = 0; i < kInstances; ++i) {
                starting.emplace_back([&, i] {
                    try {
                        stores[i] = _backend.open();
                        if (stores[i]->createFirstAccount("admin" + std::to_string(i) + "@example.org", "A", "h",
                                                          "avatar-" + std::to_string(i), kNow)) {
                            ++firstAccounts;
                        }
                        for (int call = 0; call < kCalls; ++call) {
                            stores[i]->countInWindow("ai:1", kNow);
                        }
                    } catch (const std::exception &error) {
                        qWarning("instance %d: %s", i, error.what());
                        ++failures;
                    }
                });
            }
        }
        QCOMPARE(failures.load(), 0);
        QCOMPARE(firstAccounts.load(), 1);
        QCOMPARE(stores[0]->accountCount(), std::int64_t(1));
        QCOMPARE(_backend.schemaVersion(*stores[0]), _backend.currentVersion());
        QCOMPARE(stores[1]->countInWindow("ai:1", kNow), kInstances * kCalls + 1);
        _store = std::move(stores[0]);
    }

    // While the server is down every operation fails as unavailable, and
    // the same store works again once it is back.
    void reconnectsAfterTheServerRestarts()
    {
        if (_backend.isSqlite()) {
            QSKIP("an embedded database has no server");
        }
        QVERIFY(_backend.stopServer());
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable, _store->accountById(_account));
        QVERIFY_THROWS_EXCEPTION(StoreUnavailable,
                                 _store->rotateRefreshToken(hashOf("first"), hashOf("next"), kNow + 1, kLater, 10));
        QVERIFY(_backend.startServer());
        QVERIFY(_store->accountById(_account));
        QCOMPARE(_store->rotateRefreshToken(hashOf("first"), hashOf("next"), kNow + 1, kLater, 10).kind, Kind::rotated);
    }

    // A restart while connections wait in the pool: the first operation
    // after it succeeds, on a connection opened again.
    void survivesARestartBetweenOperations()
    {
        if (_backend.isSqlite()) {
            QSKIP("an embedded database has no server");
        }
        QVERIFY(_store->accountById(_account));
        QVERIFY(_backend.stopServer());
        QVERIFY(_backend.startServer());
        QVERIFY(_store->accountById(_account));
        QCOMPARE(_store->countInWindow("ai:1", kNow), 1);
    }
};

int main(int argc, char **argv)
{
    // The same tests for each backend; a run fails when either fails.
    SqliteBackend sqlite;
    PostgresBackend postgres;
    int failed = 0;
    for (Backend *backend : std::initializer_list<Backend *>{&sqlite, &postgres}) {
        ServiceStoreTest test(*backend);
        failed += QTest::qExec(&test, argc, argv);
    }
    return failed;
}
#include "tst_service_store.moc"
