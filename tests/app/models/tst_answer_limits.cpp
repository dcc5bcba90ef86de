// Every answer the program reads over HTTP against a hostile server: a head
// without end or past 64 KiB, a head or a body that trickles in. Each ends
// in the caller's own error path with one log line that names the limit,
// and the connection is closed by the program, not left running.

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/avatar_service.h"
#include "app/models/environment.h"
#include "app/models/self_updater_controller.h"
#include "host/network/http_session.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/hostile_http_server.h"
#include "support/log_tail.h"
#include "support/self_updater_controller_test_access.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "support/updater_test_support.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

using namespace std::chrono_literals;
using Behaviour = HostileHttpServer::Behaviour;

namespace {

enum class Caller { Catalog, ServiceCall, Refresh, Avatar, Installer };

const QString headTooLarge = QStringLiteral("answer head larger than 64 KiB");
const QString errorMark = AppLogger::mark(AppLogger::Level::Error) + QLatin1Char(' ');

} // namespace

Q_DECLARE_METATYPE(Caller)
Q_DECLARE_METATYPE(Behaviour)

class TestAnswerLimits : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    // One server's authority is trusted by the session for the whole run;
    // each case's server shares that folder's identity.
    QString _tlsFolder;

    // Runs the caller against the server: empty when it took its own error
    // path with the reason, else what it did instead.
    static QString _run(Caller caller, const HostileHttpServer &server, const QString &reason)
    {
        switch (caller) {
        case Caller::Catalog: {
            SelfUpdaterController controller(server.url(QStringLiteral("/downloads/_versions.json")));
            const auto outcome = runTask(controller.checkForUpdate(), 30s);
            if (!outcome.ok() || controller.status() != UpdaterStatus::error || controller.errorMessage() != reason) {
                return QStringLiteral("the check ended in %1: %2")
                    .arg(updaterStatusName(controller.status()), controller.errorMessage().value_or(QString()));
            }
            return {};
        }
        case Caller::ServiceCall: {
            const auto outcome = runTask(apiService.callPredict(), 30s);
            const QString expected = QStringLiteral("Failed to perform GET request: ") + reason;
            return outcome.error == expected ? QString() : QStringLiteral("the call ended with ") + outcome.error.value_or(QStringLiteral("no error"));
        }
        case Caller::Refresh: {
            // A refresh that fails this way counts as done: the tokens stay
            // and the caller repeats once.
            const auto outcome = runTask(ApiServiceTestAccess::tryRefreshToken(), 30s);
            return outcome.ok() && *outcome.value && apiService.hasTokens() ? QString()
                                                                           : QStringLiteral("the refresh did not end as a failed one");
        }
        case Caller::Avatar: {
            const auto outcome = runTask(avatarService.setLocalAvatarFromUrl(server.url(QStringLiteral("/me.png"))), 30s);
            return outcome.ok() && !*outcome.value ? QString() : QStringLiteral("the avatar step did not yield none");
        }
        case Caller::Installer: {
            SelfUpdaterController controller(server.url(QStringLiteral("/downloads/_versions.json")));
            const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, server.url(QStringLiteral("/setup.exe"))), 30s);
            if (!outcome.ok() || *outcome.value || controller.status() != UpdaterStatus::error ||
                controller.errorMessage() != reason) {
                return QStringLiteral("the download ended in %1: %2")
                    .arg(updaterStatusName(controller.status()), controller.errorMessage().value_or(QString()));
            }
            return {};
        }
        }
        return QStringLiteral("unknown caller");
    }

    // The one line of the caller's error path that names the reason.
    static QString _line(Caller caller, const QString &reason)
    {
        switch (caller) {
        case Caller::Catalog:
            return updaterError(QStringLiteral("ERROR: SelfUpdaterController:checkForUpdate: ") + reason);
        case Caller::ServiceCall:
            return errorMark + QStringLiteral("ERROR in GET request: ") + reason;
        case Caller::Refresh:
            return errorMark + QStringLiteral("_tryRefreshToken had an unexpected error: ") + reason;
        case Caller::Avatar:
            return errorMark + QStringLiteral("ERROR: Could not set the avatar: ") + reason;
        case Caller::Installer:
            return updaterInfo(QStringLiteral("  download ERROR: ") + reason);
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
        QDir(_root.path()).mkpath(QStringLiteral("Documents"));
        Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(_root.path()));
        Facility<PackageInfo>::install<FixedPackageInfo>();
        QVERIFY(runTask(alog.ensureInitialized()).ok());
        _tlsFolder = _root.path() + QStringLiteral("/tls");
        const HostileHttpServer first(Behaviour::LargeHead, _tlsFolder);
        qputenv(HttpSession::extraCaVariable, first.caPath().toUtf8());
        QCOMPARE(HttpSession::instance().extraCaCertificates().size(), 1);
    }

    void init()
    {
        Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
    }

    void cleanup() { HttpSession::instance().setDurations({}); }

    void everyAnswerIsBounded_data()
    {
        QTest::addColumn<Caller>("caller");
        QTest::addColumn<Behaviour>("behaviour");
        QTest::addColumn<int>("answerTimeLimitMs");  // 0: the session's own
        QTest::addColumn<QString>("reason");

        const QString late = QStringLiteral("no complete answer within 800 ms");
        const std::pair<const char *, Caller> callers[] = {{"catalog", Caller::Catalog},
                                                           {"service call", Caller::ServiceCall},
                                                           {"token refresh", Caller::Refresh},
                                                           {"avatar", Caller::Avatar},
                                                           {"installer", Caller::Installer}};
        for (const auto &[name, caller] : callers) {
            QTest::addRow("%s: endless head", name) << caller << Behaviour::EndlessHead << 0 << headTooLarge;
            QTest::addRow("%s: head over 64 KiB", name) << caller << Behaviour::LargeHead << 0 << headTooLarge;
            QTest::addRow("%s: trickling head", name) << caller << Behaviour::TrickleHead << 800 << late;
            QTest::addRow("%s: trickling body", name) << caller << Behaviour::TrickleBody << 800 << late;
        }
    }

    void everyAnswerIsBounded()
    {
        QFETCH(Caller, caller);
        QFETCH(Behaviour, behaviour);
        QFETCH(int, answerTimeLimitMs);
        QFETCH(QString, reason);

        // The trickles send a byte every 50 ms: never silent for long, so
        // only the total time can end them.
        HostileHttpServer server(behaviour, _tlsFolder, 50ms);
        server.setHeadBytes(64 * 1024 + 1024);
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), server.hostAndPort()}});
        if (answerTimeLimitMs > 0) {
            const std::chrono::milliseconds limit(answerTimeLimitMs);
            HttpSession::instance().setDurations({limit, 60s, limit});
        }
        LogTail log;
        log.mark();

        const QString problem = _run(caller, server, reason);
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        // Exactly one line says why, and it is the caller's error line.
        QCOMPARE(log.lines().filter(reason), QStringList{_line(caller, reason)});
        // The program closed the connection: nothing keeps sending to it.
        QTRY_COMPARE(server.closedByClient(), server.connections());
        QVERIFY(server.connections() >= 1);
    }

    // Heads and bodies within the limits are read as before.
    void answersWithinTheLimitsAreRead()
    {
        HostileHttpServer server(Behaviour::LargeHead, _tlsFolder);
        server.setHeadBytes(63 * 1024);
        server.setBody(R"({"prediction": "Outlook good"})");
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), server.hostAndPort()}});
        const auto outcome = runTask(apiService.callPredict(), 30s);
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.value->value_or(QString()), QStringLiteral("Outlook good"));
    }
};

QTEST_GUILESS_MAIN(TestAnswerLimits)
#include "tst_answer_limits.moc"
