// An organisation's deployment on loopback: a real PostgreSQL server, three
// varnu-service instances on plain HTTP behind nginx, which ends TLS, and
// the stand-in model server; the program's backend client talks to the
// proxy. Sign-in served by one instance and calls by the others, a refresh
// token reused on another instance refused, an instance killed mid-run
// (calls go on, nothing committed is lost, it comes back), and a database
// restart (503 while it is down, calls succeed after).

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_message.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "host/platform/browser_launcher.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/recording_window_operations.h"
#include "support/service_browser.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include "deployment.h"
#include "stand_in_model.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using varnu::testing::Deployment;
using varnu::testing::StandInModel;

namespace {

const QString kEmail = QStringLiteral("ada@example.org");
const QString kPassword = QStringLiteral("a long password");
const QByteArray kGenerated = "POST /api/generate 200";

QList<ChatMessagePtr> question(const QString &text)
{
    return {std::make_shared<ChatMessage>(MessageRole::user, text)};
}

} // namespace

class ScaleDeploymentTest : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    std::unique_ptr<StandInModel> _model;
    std::unique_ptr<Deployment> _deployment;
    FakeSecureStore *_secure = nullptr;
    RecordingBrowser *_browser = nullptr;
    RecordingWindowOperations _window;
    ServiceBrowser _web;

    QString _token(const char *key) const { return _secure->entries.value(QString::fromLatin1(key)); }

    int _servedByAll(const QByteArray &exchange)
    {
        int all = 0;
        for (int i = 0; i < _deployment->instanceCount(); ++i) {
            all += _deployment->served(i, exchange);
        }
        return all;
    }

    // The instance whose log shows one more of these exchanges than before.
    int _instanceThatServed(const QByteArray &exchange, const QList<int> &before)
    {
        int found = -1;
        _deployment->waitFor([&] {
            for (int i = 0; i < _deployment->instanceCount(); ++i) {
                if (_deployment->served(i, exchange) > before.value(i)) {
                    found = i;
                }
            }
            return found >= 0;
        });
        return found;
    }

    QList<int> _counts(const QByteArray &exchange)
    {
        QList<int> counts;
        for (int i = 0; i < _deployment->instanceCount(); ++i) {
            counts << _deployment->served(i, exchange);
        }
        return counts;
    }

    // The program's sign-in through the proxy: the page, the form, the
    // consent, the redirect to the program's listener.
    bool _signIn()
    {
        _browser->opened.clear();
        QCoro::Task<> signIn = apiService.startSignIn();
        if (_browser->opened.size() != 1) {
            qWarning("the program opened no page");
            return false;
        }
        const QUrl start = _browser->opened.first();
        const ServiceBrowser::SignIn seen =
            _web.signIn(start, _deployment->proxyUrl(), kEmail, kPassword, QStringLiteral("Ada Lovelace"));
        if (seen.redirect.status != 303) {
            qWarning("no redirect to the program: %d %s %s", seen.redirect.status, seen.consent.body.constData(),
                     seen.redirect.body.constData());
            return false;
        }
        const auto outcome = runTask(std::move(signIn));
        if (!outcome.ok()) {
            qWarning("sign-in failed: %s", qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
            return false;
        }
        return true;
    }

    // A plain refresh call, not through the program (which would keep the
    // new tokens): its status.
    int _refreshAt(const QString &base, const QString &refreshToken)
    {
        return _web.post(QUrl(base + QStringLiteral("/api/token/refresh")),
                         "refresh_token=" + QUrl::toPercentEncoding(refreshToken))
            .status;
    }

    bool _generate(const QString &text)
    {
        const auto outcome = runTask(apiService.callGenerate(question(text), false));
        if (!outcome.ok() || !outcome.value->has_value()) {
            qWarning("generate failed: %s", qPrintable(outcome.error.value_or(QStringLiteral("no answer"))));
            return false;
        }
        return outcome.value->value() == QStringLiteral("Stand-in answer to: ") + text;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        _browser = Facility<BrowserLauncher>::install<RecordingBrowser>();
        QVERIFY(installTestFolders(_root.path()));
        apiService.useWindow(&_window);

        _model = std::make_unique<StandInModel>(StandInModel::Options{});
        _model->start();
        Deployment::Options options;
        options.modelUrls = {QString::fromStdString(_model->baseUrl())};
        // Strict reuse: a token presented twice revokes its sign-in at once.
        options.serveArguments = {QStringLiteral("--model"), QStringLiteral("stand-in"), QStringLiteral("--refresh-reuse-grace"),
                                  QStringLiteral("0")};
        _deployment = std::make_unique<Deployment>(options);
        QVERIFY2(_deployment->start(), qPrintable(_deployment->error()));

        qputenv(HttpSession::extraCaVariable, _deployment->caFile().toUtf8());
        Environment::instance().setEntriesForTesting(
            {{QStringLiteral("VARNU_HOST"), QStringLiteral("127.0.0.1:%1").arg(_deployment->proxyPort())}});
        _web.trust(_deployment->caFile());
        QVERIFY(runTask(apiService.ensureInitialized()).ok());
    }

    void cleanupTestCase() { _deployment.reset(); }

    void signsInOnOneInstanceAndIsServedByAll()
    {
        const QList<int> before = _counts("POST /signin/consent 303");
        QVERIFY(_signIn());
        const int signedInOn = _instanceThatServed("POST /signin/consent 303", before);
        QVERIFY(signedInOn >= 0);
        for (int i = 0; i < 3 * _deployment->instanceCount(); ++i) {
            QVERIFY(_generate(QStringLiteral("Question %1").arg(i)));
        }
        // Every instance took calls with the token one of them signed.
        QVERIFY(_deployment->waitFor([this] { return _servedByAll(kGenerated) == 3 * _deployment->instanceCount(); }));
        for (int i = 0; i < _deployment->instanceCount(); ++i) {
            QVERIFY2(_deployment->served(i, kGenerated) > 0, qPrintable(QStringLiteral("instance %1 served none").arg(i)));
        }
    }

    void refusesARefreshTokenReusedOnAnotherInstance()
    {
        const QString used = _token("refresh_token");
        QVERIFY(!used.isEmpty());
        QCOMPARE(_refreshAt(_deployment->instanceUrl(0), used), 200);
        // Presented again at the second instance: the sign-in is revoked,
        // and the third refuses the successor it never saw issued.
        QCOMPARE(_refreshAt(_deployment->instanceUrl(1), used), 400);
        QVERIFY(_deployment->output(1).contains("that sign-in is revoked"));
        QVERIFY(!runTask(ApiServiceTestAccess::tryRefreshToken()).value.value_or(true));
        QVERIFY(_signIn());
        QVERIFY(_generate(QStringLiteral("Signed in again")));
    }

    void callsGoOnWhenAnInstanceIsKilled()
    {
        // A rotation committed by the instance that is killed right after.
        const QString before = _token("refresh_token");
        const Page rotated = _web.post(QUrl(_deployment->instanceUrl(0) + QStringLiteral("/api/token/refresh")),
                                       "refresh_token=" + QUrl::toPercentEncoding(before));
        QCOMPARE(rotated.status, 200);
        const QString successor = QString::fromStdString(
            nlohmann::json::parse(rotated.body.toStdString()).at("refreshToken").get<std::string>());
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(_token("id_token"), successor)).ok());
        _deployment->killInstance(0);

        const int servedBefore = _deployment->served(1, kGenerated) + _deployment->served(2, kGenerated);
        for (int i = 0; i < 3 * _deployment->instanceCount(); ++i) {
            QVERIFY(_generate(QStringLiteral("After the crash %1").arg(i)));
        }
        QVERIFY(_deployment->waitFor([&] {
            return _deployment->served(1, kGenerated) + _deployment->served(2, kGenerated) ==
                   servedBefore + 3 * _deployment->instanceCount();
        }));
        // Nothing the killed instance committed is lost: its rotation holds,
        // so the program refreshes with the successor at the others.
        QVERIFY(runTask(ApiServiceTestAccess::tryRefreshToken()).value.value_or(false));
        QCOMPARE(_refreshAt(_deployment->proxyUrl(), before), 400);  // and the used token is refused
        QVERIFY(_signIn());

        // It comes back on its address (an upgrade of one instance) and
        // takes calls again.
        QVERIFY2(_deployment->startInstance(0), qPrintable(_deployment->error()));
        // nginx tries it again once its pause after the failure is over.
        QDeadlineTimer deadline(60000);
        for (int question = 0; _deployment->served(0, kGenerated) == 0 && !deadline.hasExpired(); ++question) {
            QVERIFY(_generate(QStringLiteral("Back %1").arg(question)));
        }
        QVERIFY(_deployment->served(0, kGenerated) > 0);
    }

    void answers503WhileTheDatabaseRestarts()
    {
        const QByteArray bearer = "Bearer " + _token("id_token").toUtf8();
        const QByteArray body = R"({"messages":[{"role":"user","markdown":"Hi"}]})";
        _deployment->database().stop();
        for (int i = 0; i < _deployment->instanceCount(); ++i) {
            const Page refused = _web.post(QUrl(_deployment->proxyUrl() + QStringLiteral("/api/generate")), body,
                                           "application/json", bearer);
            QCOMPARE(refused.status, 503);
            QVERIFY2(refused.body.contains("database"), refused.body.constData());
        }
        QVERIFY2(_deployment->database().start(), qPrintable(_deployment->database().error()));
        // Every instance's pooled connections died with the server: the
        // first call on each is served on a connection opened again.
        const QList<int> before = _counts(kGenerated);
        for (int i = 0; i < 3 * _deployment->instanceCount(); ++i) {
            QVERIFY(_generate(QStringLiteral("After the restart %1").arg(i)));
        }
        QVERIFY(_deployment->waitFor([&] {
            int more = 0;
            for (int i = 0; i < _deployment->instanceCount(); ++i) {
                more += _deployment->served(i, kGenerated) - before.value(i);
            }
            return more == 3 * _deployment->instanceCount();
        }));
        QVERIFY(runTask(ApiServiceTestAccess::tryRefreshToken()).value.value_or(false));
    }
};

QTEST_GUILESS_MAIN(ScaleDeploymentTest)
#include "tst_scale_deployment.moc"
