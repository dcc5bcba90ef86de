// The footer: version text and its log lines, the update prompt for each
// state of a real update controller (downloading from a loopback server),
// the install button, and a footer made again over the same controller.

#include "support/loopback_http_server.h"
#include "support/self_updater_controller_test_access.h"
#include "support/updater_test_support.h"

#include "app/components/chat_footer.h"
#include "app/components/theme.h"
#include "app/models/self_updater.h"
#include "app/models/self_updater_controller.h"
#include "host/network/http_session.h"
#include "host/platform/package_info.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAccessible>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using json = nlohmann::ordered_json;

namespace {

QString infoLine(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Info) + QLatin1Char(' ') + text + QLatin1Char('\n');
}

QString errorLine(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Error) + QLatin1Char(' ') + text + QLatin1Char('\n');
}

// The prompt as a user sees it: the visible texts and controls.
QString shownPrompt(const ChatFooter &footer)
{
    QStringList parts;
    if (footer.promptLabel()->isVisibleTo(&footer)) {
        parts << footer.promptLabel()->text();
    }
    if (footer.progressBar()->isVisibleTo(&footer)) {
        parts << QStringLiteral("[bar]");
    }
    if (footer.installButton()->isVisibleTo(&footer)) {
        parts << QStringLiteral("[") + footer.installButton()->text() + QStringLiteral("]");
    }
    return parts.join(QLatin1Char('|'));
}

} // namespace

class TestChatFooter : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    LoopbackHttpServer _server;
    LogTail _log;

    // A catalog offering build 42, version 1.4.0, whose installer is held
    // half-way until the server releases it.
    void _offerHeldUpdate()
    {
        _server.setRoute(QStringLiteral("/setup.exe"), {200, "application/octet-stream", QByteArray(4000, 'x'), true});
        _server.setRoute(QStringLiteral("/_versions.json"),
                         {200, "application/json",
                          QByteArray::fromStdString(json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                                  {"autoUpdateUrl", _server.url(QStringLiteral("/setup.exe")).toStdString()}}})
                                                        .dump()),
                          false});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
        qputenv(HttpSession::extraCaVariable, _server.caPath().toUtf8());
        QCOMPARE(HttpSession::instance().extraCaCertificates().size(), 1);
    }

    void init()
    {
        Facility<PackageInfo>::install<FixedPackageInfo>();
        _server.clear();
        _log.mark();
    }

    void showsTheVersionAndLogsIt()
    {
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        ChatFooter footer(controller);
        footer.resize(800, 100);
        footer.show();
        QCOMPARE(footer.versionLabel()->text(), QStringLiteral("v1.3.0"));
        QCOMPARE(footer.height(), 40);
        QCOMPARE(shownPrompt(footer), QString());
        QVERIFY(footer.copyrightLabel()->isVisible());
        QVERIFY(footer.copyrightLabel()->text().contains(QStringLiteral("2025")));
        // The copyright sits at the right end, the version at the left.
        QVERIFY(footer.copyrightLabel()->geometry().right() > footer.width() - 40);
        QVERIFY(footer.versionLabel()->geometry().left() < 40);
        QCOMPARE(footer.palette().color(QPalette::Window), schemeFromSeed(mainSeedColor, Brightness::Light).primaryContainer);
        QCOMPARE(_log.text(), infoLine(QStringLiteral("buildNumber = 41")) + infoLine(QStringLiteral("version = 1.3.0")));
        // The texts are what assistive technology reads.
        QCOMPARE(QAccessible::queryAccessibleInterface(footer.versionLabel())->text(QAccessible::Name), QStringLiteral("v1.3.0"));
    }

    void withoutPackageInformationOnlyV()
    {
        Facility<PackageInfo>::set(nullptr);
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        ChatFooter footer(controller);
        QCOMPARE(footer.versionLabel()->text(), QStringLiteral("v"));
        QVERIFY(!_log.text().contains(QStringLiteral("buildNumber = ")));
    }

    void promptFollowsTheDownloadAndInstall()
    {
        _offerHeldUpdate();
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        ChatFooter footer(controller);
        footer.show();

        auto check = controller.checkForUpdate();
        QTRY_COMPARE(controller.status(), UpdaterStatus::downloading);
        QTRY_VERIFY(_server.requested.contains(QStringLiteral("/setup.exe")));
        QCOMPARE(shownPrompt(footer), QStringLiteral("Downloading v1.4.0: |[bar]"));
        QCOMPARE(footer.progressBar()->width(), 120);
        QCOMPARE(footer.progressBar()->value() * 2, footer.progressBar()->maximum() - footer.progressBar()->minimum());
        // Progress notifications redraw the same prompt; the bar stays put.
        Q_EMIT controller.changed();
        QCOMPARE(footer.progressBar()->value() * 2, footer.progressBar()->maximum() - footer.progressBar()->minimum());
        QCOMPARE(QAccessible::queryAccessibleInterface(footer.promptLabel())->text(QAccessible::Name),
                 QStringLiteral("Downloading v1.4.0: "));

        _server.release();
        QVERIFY(runTask(std::move(check)).ok());
        QCOMPARE(controller.status(), UpdaterStatus::downloaded);
        QCOMPARE(shownPrompt(footer), QStringLiteral("Downloaded v1.4.0. |[Install now]"));
        QCOMPARE(footer.installButton()->height(), 28);
        QVERIFY(footer.installButton()->isEnabled());
        QCOMPARE(QAccessible::queryAccessibleInterface(footer.installButton())->text(QAccessible::Name), QStringLiteral("Install now"));

        _log.mark();
        QTest::mouseClick(footer.installButton(), Qt::LeftButton);
        QTRY_COMPARE(controller.status(), UpdaterStatus::idle);
        QCOMPARE(shownPrompt(footer), QString());
        QVERIFY(_log.text().contains(errorLine(QStringLiteral("[self-updater] SelfUpdater:installAndRestart(): No implementation for this platform."))));
        QVERIFY(!_log.text().contains(QStringLiteral("Install failed")));
    }

    void withoutAnOfferedVersionNullStandsIn()
    {
        // A download started on its own has no catalog entry behind it.
        _server.setRoute(QStringLiteral("/setup.exe"), {200, "application/octet-stream", QByteArray(4000, 'x'), true});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        ChatFooter footer(controller);
        footer.show();
        auto download = SelfUpdaterControllerTestAccess::downloadFile(controller, _server.url(QStringLiteral("/setup.exe")));
        QCOMPARE(shownPrompt(footer), QStringLiteral("Downloading vnull: |[bar]"));
        _server.release();
        QVERIFY(runTask(std::move(download)).ok());
        QCOMPARE(shownPrompt(footer), QStringLiteral("Downloaded vnull. |[Install now]"));

        // Only the check records the downloaded path: the controller has
        // nothing to install, and the footer logs the refusal.
        QTest::mouseClick(footer.installButton(), Qt::LeftButton);
        QTRY_VERIFY(_log.text().contains(errorLine(QStringLiteral("Install failed: No update downloaded yet."))));
        QCOMPARE(controller.status(), UpdaterStatus::downloaded);
        QCOMPARE(shownPrompt(footer), QStringLiteral("Downloaded vnull. |[Install now]"));
    }

    // A launcher that refuses the download (the catalog gives no SHA-256
    // for it) leaves the footer saying so, and the file gone.
    void aRefusedInstallSaysWhyInTheFooter()
    {
        _offerHeldUpdate();
        int started = 0;
        InstallingSelfUpdater launcher([&started](const QString &, const QStringList &) { return ++started > 0; }, [] {});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")), launcher);
        ChatFooter footer(controller);
        footer.show();
        auto check = controller.checkForUpdate();
        QTRY_COMPARE(controller.status(), UpdaterStatus::downloading);
        _server.release();
        QVERIFY(runTask(std::move(check)).ok());
        const QString path = controller.downloadedFilePath().value_or(QString());
        QVERIFY(QFileInfo::exists(path));

        QTest::mouseClick(footer.installButton(), Qt::LeftButton);
        QTRY_COMPARE(controller.status(), UpdaterStatus::error);
        QCOMPARE(shownPrompt(footer),
                 QStringLiteral("v1.4.0 not installed: the catalog gives no SHA-256 for this build, so the download was removed."));
        QCOMPARE(started, 0);
        QVERIFY(!QFileInfo::exists(path));
    }

    void otherStatesShowNoPrompt()
    {
        _server.setRoute(QStringLiteral("/_versions.json"), {503, "text/plain", "busy", false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        ChatFooter footer(controller);
        footer.show();
        QStringList seen;
        connect(&controller, &SelfUpdaterController::changed, this, [&] { seen << shownPrompt(footer); });
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(controller.status(), UpdaterStatus::error);
        QCOMPARE(seen, QStringList({QString(), QString()}));  // checking, error
        const QList<QLabel *> labels = footer.findChildren<QLabel *>();
        for (const QLabel *label : labels) {
            QVERIFY2(!label->text().contains(QStringLiteral("503")), "the footer shows an error text");
        }
    }

    void aNewFooterShowsTheSameControllerAndReadsTheVersionAgain()
    {
        _offerHeldUpdate();
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        auto footer = std::make_unique<ChatFooter>(controller);
        auto check = controller.checkForUpdate();
        QTRY_COMPARE(controller.status(), UpdaterStatus::downloading);
        footer.reset();  // overlay mode: the chat window and its footer go

        _log.mark();
        footer = std::make_unique<ChatFooter>(controller);  // back in chat mode
        footer->show();
        QCOMPARE(shownPrompt(*footer), QStringLiteral("Downloading v1.4.0: |[bar]"));
        QCOMPARE(_log.text(), infoLine(QStringLiteral("buildNumber = 41")) + infoLine(QStringLiteral("version = 1.3.0")));
        _server.release();
        QVERIFY(runTask(std::move(check)).ok());
        QCOMPARE(shownPrompt(*footer), QStringLiteral("Downloaded v1.4.0. |[Install now]"));
    }
};

QTEST_MAIN(TestChatFooter)
#include "tst_chat_footer.moc"
