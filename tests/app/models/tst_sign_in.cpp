// Browser sign-in through the loopback listener, with a stand-in browser:
// the test itself plays the browser's return on raw connections. The whole
// flow with a real browser and service is in tests/desktop. Then sign-out,
// against calls still waiting for a stand-in service.

#include "support/loopback_http_server.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "host/platform/browser_launcher.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/loopback_client.h"
#include "support/recording_window_operations.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

namespace {

// Remembers the address and answers as told, opening nothing.
class StandInBrowser final : public BrowserLauncher
{
public:
    QList<QUrl> opened;
    bool succeeds = true;
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return succeeds;
    }
};

QString info(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Info) + QLatin1Char(' ') + text;
}

QString error(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Error) + QLatin1Char(' ') + text;
}

const QByteArray confirmationPage = "<html><body style=\"display: flex; align-items: center; justify-content: "
                                    "center\"><h2>Login successful. You can close this tab.</h2></body></html>";

} // namespace

class TestSignIn : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    std::optional<LoopbackTls> _tls;  // one authority for every server of the run
    FakePreferenceStore *_prefs = nullptr;
    FakeSecureStore *_secure = nullptr;
    StandInBrowser *_browser = nullptr;
    RecordingWindowOperations _window;
    LogTail _log;

    quint16 _listenerPort() const
    {
        if (_browser->opened.isEmpty()) {
            return 0;
        }
        return quint16(QUrlQuery(_browser->opened.last()).queryItemValue(QStringLiteral("port")).toUInt());
    }

private Q_SLOTS:
    void initTestCase()
    {
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
        // The stand-in service's certificate, trusted before the HTTP
        // session is first used.
        _tls = makeLoopbackTls(_root.path());
        qputenv(HttpSession::extraCaVariable, QFile::encodeName(_tls->caPath));
        apiService.useWindow(&_window);
    }

    void init()
    {
        // Nothing listens on port 1: the user-info call after sign-in fails
        // at once, after the tokens are stored.
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), QStringLiteral("127.0.0.1:1")}});
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        _browser = Facility<BrowserLauncher>::install<StandInBrowser>();
        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        _window.operations.clear();
        _log.mark();
    }

    void tokenOnlyIsRefusedThenACompleteReturnIsAccepted()
    {
        QCoro::Task<> signIn = apiService.startSignIn();
        const quint16 port = _listenerPort();
        QVERIFY(port != 0);
        QCOMPARE(_browser->opened.first().toString(QUrl::FullyEncoded),
                 QStringLiteral("https://127.0.0.1:1?mode=signin&port=%1").arg(port));

        LoopbackClient half(port);
        QVERIFY(half.connected());
        half.send("GET /?token=only-the-id HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(half.closedByPeer());
        QVERIFY2(half.answer.startsWith("HTTP/1.1 400 "), half.answer.constData());
        QVERIFY(half.answer.endsWith("\r\n\r\nInvalid response"));
        QVERIFY(half.answer.contains("Content-Type: text/plain"));
        QVERIFY(_secure->entries.isEmpty());

        // Any path; the values arrive URL-decoded.
        LoopbackClient browser(port);
        QVERIFY(browser.connected());
        browser.send("GET /callback?refresh=r%2Fe+f&token=id%3Dtok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
        QVERIFY(browser.closedByPeer());
        QVERIFY2(browser.answer.startsWith("HTTP/1.1 200 "), browser.answer.constData());
        QVERIFY(browser.answer.contains("Content-Type: text/html; charset=utf-8"));
        QVERIFY(browser.answer.endsWith("\r\n\r\n" + confirmationPage));

        const TaskOutcome<void> outcome = runTask(std::move(signIn));
        // The identity call fails here (nothing listens on the service
        // port) and fails the sign-in, after the tokens were stored.
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->startsWith(QStringLiteral("Failed to perform GET request: ")), qPrintable(*outcome.error));
        QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), QStringLiteral("id=tok"));
        QCOMPARE(_secure->entries.value(QStringLiteral("refresh_token")), QStringLiteral("r/e f"));
        QVERIFY(apiService.hasTokens());
        QCOMPARE(_window.operations, QStringList({QStringLiteral("show"), QStringLiteral("focus")}));

        const QStringList lines = _log.lines();
        const QStringList expected{
            info(QStringLiteral("apiSession:startSignIn()")),
            info(QStringLiteral("Listening on http://localhost:%1").arg(port)),
            info(QStringLiteral("Opening the page https://127.0.0.1:1?mode=signin&port=%1 for sign-in...").arg(port)),
            info(QStringLiteral("Ephemeral server got a request: GET /")),
            info(QStringLiteral("Ephemeral server received idToken: ") + ApiService::redacted),
            info(QStringLiteral("Ephemeral server received refreshToken: null")),
            error(QStringLiteral("We did not receive both tokens")),
            info(QStringLiteral("Wrote response to browser, but not closing ephemeral server so we can try again")),
            info(QStringLiteral("Ephemeral server got a request: GET /callback")),
            info(QStringLiteral("Ephemeral server received idToken: ") + ApiService::redacted),
            info(QStringLiteral("Ephemeral server received refreshToken: ") + ApiService::redacted),
            info(QStringLiteral("Saved the tokens locally")),
            info(QStringLiteral("Wrote the response to the browser")),
            info(QStringLiteral("Brought our app back to the front")),
            info(QStringLiteral("Closed the ephemeral server")),
            info(QStringLiteral("About to callGetUserInfo()")),
            info(QStringLiteral("callGetUserInfo()")),
        };
        QCOMPARE(lines.mid(0, expected.size()), expected);
        const QString whole = lines.join(QLatin1Char('\n'));
        for (const char *secret : {"only-the-id", "id=tok", "id%3Dtok", "r/e f", "r%2Fe"}) {
            QVERIFY2(!whole.contains(QLatin1String(secret)), secret);
        }

        // The listener is gone.
        LoopbackClient late(port);
        QVERIFY(late.closedByPeer());
        QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
    }

    void strayConnectionsDoNotHoldTheBrowserUp()
    {
        QCoro::Task<> signIn = apiService.startSignIn();
        const quint16 port = _listenerPort();

        // A connection that says nothing (as a browser's preconnect does),
        // and one that stops in the middle of its head, stay open...
        LoopbackClient silent(port);
        QVERIFY(silent.connected());
        LoopbackClient partial(port);
        QVERIFY(partial.connected());
        partial.send("GET /?token=a&refresh=b HTTP/1.1\r\nHost: 127.0.0.1\r\n");

        // ...malformed and oversized heads are answered 400 and closed...
        const QList<QByteArray> bad{
            "token\r\n\r\n",
            "GET /?token=a&refresh=b\r\n\r\n",
            "GET /" + QByteArray(20000, 'a') + " HTTP/1.1\r\n\r\n",
            "GET / HTTP/1.1\r\nX: " + QByteArray(20000, 'h') + "\r\n\r\n",
            QByteArray("\x16\x03\x01\x00\xa5\x01\x00\x00\xa1\x03\x03", 11),
        };
        for (const QByteArray &head : bad) {
            LoopbackClient client(port);
            QVERIFY(client.connected());
            client.send(head);
            QVERIFY(client.closedByPeer());
            QVERIFY2(client.answer.startsWith("HTTP/1.1 400 "), client.answer.left(60).constData());
        }
        QVERIFY(_secure->entries.isEmpty());

        // ...and the browser's request is served at once all the same.
        LoopbackClient browser(port);
        QVERIFY(browser.connected());
        browser.send("GET /?token=t1&refresh=r1 HTTP/1.1\r\n\r\n");
        QVERIFY(browser.closedByPeer(3000));
        QVERIFY(browser.answer.startsWith("HTTP/1.1 200 "));
        runTask(std::move(signIn));
        QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), QStringLiteral("t1"));

        // Closing the listener drops the idle connections.
        QVERIFY(silent.closedByPeer());
        QVERIFY(partial.closedByPeer());
    }

    void emptyTokenCountsAsMissing()
    {
        QCoro::Task<> signIn = apiService.startSignIn();
        const quint16 port = _listenerPort();
        LoopbackClient client(port);
        QVERIFY(client.connected());
        client.send("GET /?token=&refresh=r HTTP/1.1\r\n\r\n");
        QVERIFY(client.closedByPeer());
        QVERIFY(client.answer.startsWith("HTTP/1.1 400 "));
        QVERIFY(_secure->entries.isEmpty());
        QVERIFY(_log.lines().contains(info(QStringLiteral("Ephemeral server received idToken: null"))));

        LoopbackClient browser(port);
        QVERIFY(browser.connected());
        browser.send("GET /?token=t&refresh=r HTTP/1.1\r\n\r\n");
        QVERIFY(browser.closedByPeer());
        runTask(std::move(signIn));
    }

    void browserThatCannotOpen()
    {
        _browser->succeeds = false;
        const TaskOutcome<void> outcome = runTask(apiService.startSignIn());
        const quint16 port = _listenerPort();
        QCOMPARE(outcome.error.value_or(QString()),
                 QStringLiteral("Could not launch https://127.0.0.1:1?mode=signin&port=%1").arg(port));
        QVERIFY(_secure->entries.isEmpty());
        QVERIFY(_window.operations.isEmpty());
        // The listener does not stay behind.
        LoopbackClient late(port);
        QVERIFY(late.closedByPeer());
        QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);
    }

    // A refresh or an identity call that is waiting for its answer when the
    // user signs out stores neither tokens nor identity when the answer
    // comes: the user stays signed out.
    void signOutOutlastsCallsInFlight_data()
    {
        QTest::addColumn<QString>("heldPath");
        QTest::addColumn<QString>("answered");  // the log line that shows the held answer came
        QTest::newRow("token refresh") << "/api/token/refresh" << "_tryRefreshToken: response.statusCode = 200";
        QTest::newRow("identity call") << "/api/token/userinfo" << "  _callServiceWithRetry (1st attempt): status code = 200";
    }

    void signOutOutlastsCallsInFlight()
    {
        QFETCH(QString, heldPath);
        QFETCH(QString, answered);
        const QString userInfoPath = QStringLiteral("/api/token/userinfo");
        const QByteArray identity = R"("name":"Bo","email":"bo@example.com","idProvider":"github")";
        LoopbackHttpServer service(*_tls);
        service.setRoute(userInfoPath, {heldPath == userInfoPath ? 200 : 401, "application/json",
                                        "{" + identity + "}", heldPath == userInfoPath});
        service.setRoute(QStringLiteral("/api/token/refresh"),
                         {200, "application/json", R"({"idToken":"i2","refreshToken":"r2",)" + identity + "}", true});
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), service.hostAndPort()}});
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Ann"), QStringLiteral("ann@example.com"),
                                                         QStringLiteral("google"), std::nullopt}))
                    .ok());

        QCoro::Task<> call = ApiServiceTestAccess::callGetUserInfo();
        QTRY_VERIFY_WITH_TIMEOUT(service.requested.contains(heldPath), 20000);
        QVERIFY(runTask(apiService.signOut()).ok());
        service.release();
        const TaskOutcome<void> outcome = runTask(std::move(call));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QVERIFY(_log.lines().contains(info(answered)));

        QVERIFY(!apiService.hasTokens());
        QVERIFY(_secure->entries.isEmpty());
        QVERIFY(!appSettings.email());
        QVERIFY(!_prefs->values.contains(QStringLiteral("email")));
    }

    // A key store that cannot delete the tokens: the user is told, and the
    // identity is cleared all the same.
    void signOutWithAFailingKeyStore()
    {
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Ann"), QStringLiteral("ann@example.com"),
                                                         QStringLiteral("google"), std::nullopt}))
                    .ok());
        _secure->asynchronous = true;
        _secure->failing = true;
        const qsizetype dialogs = dialogService.pending().size();

        const TaskOutcome<void> outcome = runTask(apiService.signOut());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QCOMPARE(dialogService.pending().mid(dialogs),
                 QStringList{QStringLiteral("Could not remove the sign-in from the key store: secure store unavailable")});
        QVERIFY(!apiService.hasTokens());
        QVERIFY(!appSettings.email());
        QVERIFY(!_prefs->values.contains(QStringLiteral("email")));
    }
};

QTEST_MAIN(TestSignIn)
#include "tst_sign_in.moc"
