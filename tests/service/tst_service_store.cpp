// The SQLite store: accounts, refresh-token rotation and reuse, the
// schema's migrations, the rate limit and the slow-down of failed sign-ins.
#include "service/core/codec.h"
#include "service/core/crypto.h"
#include "service/store/limits.h"
#include "service/store/sqlite_store.h"

#include <QTemporaryDir>
#include <QTest>

#include <sqlite3.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>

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

} // namespace

class ServiceStoreTest : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<SqliteStore> _store;
    std::int64_t _account = 0;

    std::filesystem::path file() const { return std::filesystem::path(_dir.path().toStdString()) / "test.db"; }

private Q_SLOTS:
    void init()
    {
        std::filesystem::remove(file());
        _store = std::make_unique<SqliteStore>(file());
        _account = _store->createAccount("ada@example.org", "Ada", "hash", "avatar-1", kNow).id;
        _store->storeRefreshToken(hashOf("first"), "chain-1", _account, kNow, kLater);
    }
    void cleanup() { _store.reset(); }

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
        _store = std::make_unique<SqliteStore>(file());
        QCOMPARE(_store->schemaVersion(), SqliteStore::currentSchemaVersion());
        QCOMPARE(QString::fromStdString(_store->accountByEmail("ada@example.org")->name), QStringLiteral("Ada"));
        QCOMPARE(_store->rotateRefreshToken(hashOf("first"), hashOf("x"), kNow + 100, kLater, 0).kind, Kind::reused);
    }

    void isOwnerOnly()
    {
        struct stat info{};
        QCOMPARE(::stat(file().c_str(), &info), 0);
        QCOMPARE(info.st_mode & 0777, 0600u);
    }

    void refusesADatabaseOfANewerSchema()
    {
        _store.reset();
        sqlite3 *db = nullptr;
        QCOMPARE(sqlite3_open(file().c_str(), &db), SQLITE_OK);
        QCOMPARE(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, SqliteStore{file()});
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
};

QTEST_GUILESS_MAIN(ServiceStoreTest)
#include "tst_service_store.moc"
