// The backend client's pure logic and token storage, with fake stores
// beneath it and no network.

#include "app/models/api_service.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/posted_events.h"
#include "support/task_runner.h"

#include <QCoro/QCoroSignal>
#include <QTimer>
#include <QtTest>

using json = nlohmann::ordered_json;

namespace {

// Resolves when the timer fires.
QCoro::Task<> timedOut(QTimer *timer)
{
    co_await qCoro(timer, &QTimer::timeout);
}

} // namespace

class TestApiServiceLogic : public QObject
{
    Q_OBJECT

private:
    FakeSecureStore *_secure = nullptr;
    FakePreferenceStore *_prefs = nullptr;
    int _failingRun = 0;
    int _runs = 0;

    // Answers 401 until the run that fails with a transport error.
    QCoro::Task<HttpResponse> _scriptedAttempt()
    {
        ++_runs;
        if (_runs == _failingRun) {
            throw HttpTransportError(QStringLiteral("Failed to perform GET request: refused"), false);
        }
        HttpResponse response;
        response.statusCode = 401;
        co_return response;
    }

    // An attempt that answers 200 and notes whether the service had its
    // tokens when it ran.
    static ApiService::Attempt notingTokens(bool &hadTokens)
    {
        return [&hadTokens]() -> QCoro::Task<HttpResponse> {
            hadTokens = apiService.hasTokens();
            return []() -> QCoro::Task<HttpResponse> {
                HttpResponse response;
                response.statusCode = 200;
                co_return response;
            }();
        };
    }

private Q_SLOTS:
    void init()
    {
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
    }

    void cleanup() { apiService.setTokenLoadGate({}); }

    void extractUserInfo_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("expected");  // "name|email|provider|avatar", "none" or "error"
        QTest::newRow("complete") << QByteArray("{\"name\":\"Ann\",\"email\":\"a@x\",\"idProvider\":\"google\",\"avatarUrl\":\"https://p/a.png\"}")
                                  << "Ann|a@x|google|https://p/a.png";
        QTest::newRow("no avatar") << QByteArray("{\"name\":\"Ann\",\"email\":\"a@x\",\"idProvider\":\"google\"}")
                                   << "Ann|a@x|google|<none>";
        QTest::newRow("null avatar") << QByteArray("{\"name\":\"Ann\",\"email\":\"a@x\",\"idProvider\":\"g\",\"avatarUrl\":null}")
                                     << "Ann|a@x|g|<none>";
        QTest::newRow("no idProvider") << QByteArray("{\"name\":\"Ann\",\"email\":\"a@x\"}") << "none";
        QTest::newRow("null email") << QByteArray("{\"name\":\"Ann\",\"email\":null,\"idProvider\":\"g\"}") << "none";
        QTest::newRow("empty object") << QByteArray("{}") << "none";
        QTest::newRow("tokens only") << QByteArray("{\"idToken\":\"i\",\"refreshToken\":\"r\"}") << "none";
        QTest::newRow("number name") << QByteArray("{\"name\":5,\"email\":\"a@x\",\"idProvider\":\"g\"}") << "error";
        QTest::newRow("object avatar") << QByteArray("{\"name\":\"A\",\"email\":\"a@x\",\"idProvider\":\"g\",\"avatarUrl\":{}}")
                                       << "error";
    }

    void extractUserInfo()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, expected);
        std::optional<UserInfo> info;
        try {
            info = ApiServiceTestAccess::extractUserInfo(json::parse(object.toStdString()));
        } catch (const std::exception &) {
            QCOMPARE(expected, QStringLiteral("error"));
            return;
        }
        QVERIFY(expected != QLatin1String("error"));
        if (expected == QLatin1String("none")) {
            QVERIFY(!info);
            return;
        }
        QVERIFY(info);
        QCOMPARE(QStringList({info->name, info->email, info->idProvider, info->avatarUrl.value_or(QStringLiteral("<none>"))})
                     .join(QLatin1Char('|')),
                 expected);
    }

    void savePref_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("current");  // "<none>" for none
        QTest::addColumn<QString>("result");
        QTest::addColumn<bool>("written");
        QTest::newRow("new value") << QByteArray("{\"idToken\":\"new\"}") << "old" << "new" << true;
        QTest::newRow("same value") << QByteArray("{\"idToken\":\"old\"}") << "old" << "old" << false;
        QTest::newRow("missing key") << QByteArray("{\"other\":\"x\"}") << "old" << "old" << false;
        QTest::newRow("null value") << QByteArray("{\"idToken\":null}") << "old" << "old" << false;
        QTest::newRow("no current") << QByteArray("{\"idToken\":\"new\"}") << "<none>" << "new" << true;
        QTest::newRow("number as text") << QByteArray("{\"idToken\":42}") << "old" << "42" << true;
    }

    void savePref()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, current);
        QFETCH(QString, result);
        QFETCH(bool, written);
        const std::optional<QString> currentValue =
            current == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(current);
        const auto outcome = runTask(ApiServiceTestAccess::savePref(*_secure, QStringLiteral("id_token"),
                                                           json::parse(object.toStdString()), QStringLiteral("idToken"),
                                                           currentValue));
        QVERIFY(outcome.ok());
        QCOMPARE(outcome.value->value_or(QStringLiteral("<none>")), result);
        QCOMPARE(_secure->operations.contains(QStringLiteral("write id_token")), written);
        if (written) {
            QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), result);
        }
    }

    void loadingTokens_data()
    {
        QTest::addColumn<QStringList>("secureKeys");
        QTest::addColumn<QStringList>("prefKeys");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("moved");
        const QString id = QStringLiteral("id_token");
        const QString refresh = QStringLiteral("refresh_token");
        QTest::newRow("none anywhere") << QStringList() << QStringList() << false << false;
        QTest::newRow("both secure") << QStringList({id, refresh}) << QStringList() << true << false;
        QTest::newRow("only id secure") << QStringList({id}) << QStringList() << false << false;
        QTest::newRow("only id in prefs") << QStringList() << QStringList({id}) << false << false;
        QTest::newRow("both in prefs") << QStringList() << QStringList({id, refresh}) << true << true;
        QTest::newRow("half secure, both prefs") << QStringList({refresh}) << QStringList({id, refresh}) << true << true;
    }

    void loadingTokens()
    {
        QFETCH(QStringList, secureKeys);
        QFETCH(QStringList, prefKeys);
        QFETCH(bool, signedIn);
        QFETCH(bool, moved);
        for (const QString &key : secureKeys) {
            _secure->entries.insert(key, QStringLiteral("secure-") + key);
        }
        for (const QString &key : prefKeys) {
            _prefs->values.insert(key, QStringLiteral("pref-") + key);
        }
        QVERIFY(runTask(apiService.clearTokens()).ok());
        for (const QString &key : secureKeys) {  // clearTokens deleted them; put them back
            _secure->entries.insert(key, QStringLiteral("secure-") + key);
        }
        _secure->operations.clear();

        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        QCOMPARE(apiService.hasTokens(), signedIn);
        if (moved) {
            QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), QStringLiteral("pref-id_token"));
            QCOMPARE(_secure->entries.value(QStringLiteral("refresh_token")), QStringLiteral("pref-refresh_token"));
            QVERIFY(_prefs->values.isEmpty());
        } else {
            QCOMPARE(_prefs->values.size(), prefKeys.size());  // nothing moved, nothing removed
            QVERIFY(!_secure->operations.join(QLatin1Char(' ')).contains(QLatin1String("write")));
        }
    }

    void unreachableSecureStoreLeavesUserSignedOut()
    {
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i0"), QStringLiteral("r0"))).ok());
        _prefs->values.insert(QStringLiteral("id_token"), QStringLiteral("pref-id"));
        _prefs->values.insert(QStringLiteral("refresh_token"), QStringLiteral("pref-refresh"));
        _secure->failing = true;

        // Start-up goes on; the tokens waiting in the preference store are
        // kept for a later run instead of being lost.
        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        QVERIFY(!apiService.hasTokens());
        QCOMPARE(_prefs->values.size(), 2);
    }

    void missingTokensSendNothing()
    {
        QVERIFY(runTask(apiService.clearTokens()).ok());
        bool attempted = false;
        const ApiService::Attempt attempt = [&attempted]() -> QCoro::Task<HttpResponse> {
            attempted = true;
            return []() -> QCoro::Task<HttpResponse> { co_return HttpResponse{}; }();
        };
        const auto outcome = runTask(ApiServiceTestAccess::callServiceWithRetry(attempt));
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("User tokens are missing from the session."));
        QVERIFY(!attempted);
    }

    // An error of the attempt reaches the caller unchanged, on the first run
    // and on the repeat after a refresh. The refresh here cannot reach any
    // host (none is configured), which counts as done: the call is repeated.
    void attemptErrorPassesUnchanged_data()
    {
        QTest::addColumn<int>("failingRun");
        QTest::newRow("first attempt") << 1;
        QTest::newRow("second attempt") << 2;
    }

    void attemptErrorPassesUnchanged()
    {
        QFETCH(int, failingRun);
        Environment::instance().setEntriesForTesting({});
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        _failingRun = failingRun;
        _runs = 0;
        const auto outcome = runTask(ApiServiceTestAccess::callServiceWithRetry([this] { return _scriptedAttempt(); }));
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("Failed to perform GET request: refused"));
        QCOMPARE(_runs, failingRun);
        QVERIFY(apiService.hasTokens());
    }

    // Start-up does not wait for the key store: ensureInitialized returns
    // before the store has answered, and whatever reads or changes the
    // tokens right after it waits for the load, so the stored tokens are
    // in force for a call and a late answer never undoes a newer change.
    void tokenLoadDoesNotHoldStartUp_data()
    {
        QTest::addColumn<QString>("next");
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("idToken");
        QTest::newRow("a service call") << QStringLiteral("call") << true << QStringLiteral("stored-id");
        QTest::newRow("a new sign-in") << QStringLiteral("save") << true << QStringLiteral("new-id");
        QTest::newRow("a sign-out") << QStringLiteral("clear") << false << QString();
    }

    void tokenLoadDoesNotHoldStartUp()
    {
        QFETCH(QString, next);
        QFETCH(bool, signedIn);
        QFETCH(QString, idToken);
        _secure->entries.insert(QStringLiteral("id_token"), QStringLiteral("stored-id"));
        _secure->entries.insert(QStringLiteral("refresh_token"), QStringLiteral("stored-refresh"));
        _secure->asynchronous = true;

        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        QVERIFY(!_secure->operations.contains(QStringLiteral("read refresh_token")));

        if (next == QLatin1String("call")) {
            bool hadTokens = false;
            const ApiService::Attempt attempt = notingTokens(hadTokens);
            const auto outcome = runTask(ApiServiceTestAccess::callServiceWithRetry(attempt));
            QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
            QVERIFY(hadTokens);
        } else if (next == QLatin1String("save")) {
            QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("new-id"), QStringLiteral("new-refresh")))
                        .ok());
        } else {
            QVERIFY(runTask(apiService.clearTokens()).ok());
        }
        QCOMPARE(apiService.hasTokens(), signedIn);
        QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), idToken);
    }

    // Start-up holds the key store's first read back behind a gate (the
    // window's first frame): until the gate opens the store is not asked
    // at all, and a call made meanwhile waits and then has the stored
    // tokens.
    void tokenLoadWaitsForItsGate()
    {
        _secure->entries.insert(QStringLiteral("id_token"), QStringLiteral("stored-id"));
        _secure->entries.insert(QStringLiteral("refresh_token"), QStringLiteral("stored-refresh"));
        _secure->operations.clear();
        QTimer gate;
        gate.setSingleShot(true);
        apiService.setTokenLoadGate([&gate] { return timedOut(&gate); });

        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        QVERIFY(postedEventsHandled());
        QCOMPARE(_secure->operations, QStringList());

        bool hadTokens = false;
        const ApiService::Attempt attempt = notingTokens(hadTokens);
        gate.start(0);
        const auto outcome = runTask(ApiServiceTestAccess::callServiceWithRetry(attempt));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(hadTokens);
        QCOMPARE(_secure->operations, QStringList({"read id_token", "read refresh_token"}));
    }

    void tokensAreWrittenThroughInOrder()
    {
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        QVERIFY(apiService.hasTokens());
        QVERIFY(runTask(apiService.clearTokens()).ok());
        QVERIFY(!apiService.hasTokens());
        QCOMPARE(_secure->operations, QStringList({"write id_token", "write refresh_token", "delete id_token",
                                                   "delete refresh_token"}));
        QVERIFY(_secure->entries.isEmpty());
    }

    void serviceUrlRejectsMissingHost()
    {
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        const auto outcome = runTask(ApiServiceTestAccess::performGetRequest(QStringLiteral("https:///api/predict")));
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->startsWith(QLatin1String("Failed to perform GET request: ")), qPrintable(*outcome.error));
    }
};

QTEST_MAIN(TestApiServiceLogic)
#include "tst_api_service_logic.moc"
