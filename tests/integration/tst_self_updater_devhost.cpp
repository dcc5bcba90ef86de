// The update controller against devhost over real TLS: the catalog chosen
// by VARNU_CATALOG_URL, a 200 MB installer streamed to disk, progress only
// with a known length, downloads that break off, fail or pass their limit,
// installers over plain http and catalogs too large, a second download
// while one runs, file names from the URL that are refused, and the
// install request before and after a download.

#include "support/devhost_process.h"

#include "support/self_updater_controller_test_access.h"
#include "support/updater_test_support.h"

#include "app/models/self_updater.h"
#include "app/models/self_updater_controller.h"
#include "host/network/http_download.h"
#include "host/network/http_session.h"
#include "host/platform/package_info.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using json = nlohmann::ordered_json;

namespace {

// The resident memory of this process, in bytes.
qint64 residentBytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

// devhost's generated installers hold byte i = i mod 251.
bool hasInstallerPattern(const QString &path, qint64 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() != size) {
        return false;
    }
    for (const qint64 offset : {qint64(0), size / 3, size / 2 + 7, size - 5}) {
        if (!file.seek(offset)) {
            return false;
        }
        const QByteArray bytes = file.read(5);
        for (int i = 0; i < bytes.size(); ++i) {
            if (static_cast<unsigned char>(bytes[i]) != (offset + i) % 251) {
                return false;
            }
        }
    }
    return true;
}

// Every notification's state, in order.
struct Notifications
{
    explicit Notifications(SelfUpdaterController &controller)
    {
        QObject::connect(&controller, &SelfUpdaterController::changed, &controller,
                         [this, &controller] { states.append(updaterStatusName(controller.status())); });
    }
    QStringList states;
};

} // namespace

class TestSelfUpdaterDevhost : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    LogTail _log;

    QString _url(const QString &name) const { return QStringLiteral("https://%1/downloads/%2").arg(_devhost.host(), name); }

    QStringList _downloadFolders() const
    {
        return QDir(_root.path() + QStringLiteral("/tmp")).entryList({QStringLiteral("varnuai_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    void _installer(const QString &name, const json &options)
    {
        _devhost.control(json{{"installers", json{{name.toStdString(), options}}}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        Facility<PackageInfo>::install<FixedPackageInfo>();
        QVERIFY(installTestFolders(_root.path()));

        _devhost.start(_root.path() + QStringLiteral("/devhost-state"));
        qputenv(HttpSession::extraCaVariable, _devhost.caPath().toUtf8());
        QCOMPARE(HttpSession::instance().extraCaCertificates().size(), 1);
        qputenv(SelfUpdaterController::catalogUrlVariable, _url(QStringLiteral("_versions.json")).toUtf8());
    }

    void init()
    {
        _devhost.reset();
        _log.mark();
    }

    void checkDownloadsTheNewerBuildOverTls()
    {
        QCOMPARE(SelfUpdaterController::catalogUrl(), _url(QStringLiteral("_versions.json")));
        _installer(QStringLiteral("varnu-1.4.0.exe"), {{"size", 1000000}});
        _devhost.control(json{{"catalog",
                               {{"json", json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                       {"autoUpdateUrl", _url(QStringLiteral("varnu-1.4.0.exe")).toStdString()}},
                                                      {{"build", 43}, {"version", "1.5.0"}, {"platform", "macos"},
                                                       {"autoUpdateUrl", _url(QStringLiteral("varnu-1.5.0.dmg")).toStdString()}}})},
                                {"contentType", "application/json; charset=utf-8"}}}});

        SelfUpdaterController controller;  // the catalog of VARNU_CATALOG_URL
        Notifications notified(controller);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        notified.states.removeDuplicates();
        QCOMPARE(notified.states, QStringList({"checking", "available", "downloading", "downloaded"}));
        QVERIFY(controller.downloadedFilePath());
        QCOMPARE(QFileInfo(*controller.downloadedFilePath()).fileName(), QStringLiteral("varnu-1.4.0.exe"));
        QVERIFY(hasInstallerPattern(*controller.downloadedFilePath(), 1000000));
        QCOMPARE(_devhost.requestsFor("/downloads/varnu-1.5.0.dmg").size(), 0u);
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  New version to download: 42 (1.4.0 for windows)\n"))));
    }

    // devhost names the SHA-256 of the installers it serves, so the
    // launcher that installs only a matching one starts them.
    void devhostPublishesTheInstallersSha256_data()
    {
        QTest::addColumn<bool>("builtIn");
        QTest::newRow("the built-in catalog") << true;
        QTest::newRow("a catalog naming an installer made on the fly") << false;
    }

    void devhostPublishesTheInstallersSha256()
    {
        QFETCH(bool, builtIn);
        if (builtIn) {
            Facility<PackageInfo>::install<FixedPackageInfo>(QStringLiteral("1.0.0"), QStringLiteral("1"));
        } else {
            _installer(QStringLiteral("varnu-setup-1.4.0.exe"), {{"size", 300000}});
            _devhost.control(json{{"catalog", {{"json", json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                                      {"autoUpdateUrl", _url(QStringLiteral("varnu-setup-1.4.0.exe")).toStdString()}}})}}}});
        }
        QStringList started;
        InstallingSelfUpdater launcher([&started](const QString &program, const QStringList &) { started << program; return true; },
                                       [] {});
        SelfUpdaterController controller(SelfUpdaterController::catalogUrl(), launcher);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        Facility<PackageInfo>::install<FixedPackageInfo>();
        QVERIFY(controller.downloadedFilePath());
        const QString path = *controller.downloadedFilePath();
        QCOMPARE(controller.availableVersion()->sha256.value_or(QStringLiteral("none")), sha256OfFile(path));

        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(started, QStringList({path}));
        QCOMPARE(controller.status(), UpdaterStatus::idle);
    }

    // Five starts of the program, each checking the catalog once, leave one
    // downloaded installer: the first start downloads it, the others find
    // it complete and show it as downloaded without fetching it again.
    void fiveStartsLeaveOneDownloadedInstaller()
    {
        const qint64 size = 8LL * 1024 * 1024;
        _installer(QStringLiteral("varnu-1.6.0.exe"), {{"size", size}});
        _devhost.control(json{{"catalog",
                               {{"json", json::array({{{"build", 46}, {"version", "1.6.0"}, {"platform", "windows"},
                                                       {"autoUpdateUrl", _url(QStringLiteral("varnu-1.6.0.exe")).toStdString()}}})}}}});
        std::optional<QString> first;
        for (int start = 1; start <= 5; ++start) {
            SelfUpdaterController controller;
            Notifications notified(controller);
            QVERIFY(runTask(controller.checkForUpdate()).ok());
            notified.states.removeDuplicates();
            QCOMPARE(notified.states, QStringList({"checking", "available", "downloading", "downloaded"}));
            const std::optional<QString> path = controller.downloadedFilePath();
            QVERIFY2(path, qPrintable(QStringLiteral("start %1").arg(start)));
            QVERIFY(hasInstallerPattern(*path, size));
            if (!first) {
                first = path;
            }
            QCOMPARE(*path, *first);
            QCOMPARE(_downloadFolders(), QStringList({QFileInfo(QFileInfo(*path).path()).fileName()}));
            QCOMPARE(_devhost.requestsFor("/downloads/varnu-1.6.0.exe").size(), 1u);
        }
    }

    void largeDownloadStreamsToTheFile()
    {
        const qint64 size = 200LL * 1024 * 1024;
        _installer(QStringLiteral("big.exe"), {{"size", size}});
        SelfUpdaterController controller;
        int progress = 0;
        const qint64 before = residentBytes();
        qint64 peak = before;
        connect(&controller, &SelfUpdaterController::changed, this, [&] {
            if (controller.status() == UpdaterStatus::downloading) {
                ++progress;
                peak = std::max(peak, residentBytes());
            }
        });
        QElapsedTimer clock;
        clock.start();
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _url(QStringLiteral("big.exe"))), std::chrono::minutes(4));
        const qint64 elapsed = clock.elapsed();
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QVERIFY(outcome.value->has_value());
        const double growthMb = double(peak - before) / (1024.0 * 1024.0);
        qInfo("200 MB download: %d progress notifications, resident memory %.1f MB before, growth %.1f MB, %.1f s",
              progress - 1, double(before) / (1024.0 * 1024.0), growthMb, double(elapsed) / 1000.0);
        QVERIFY(before > 0);
        QVERIFY2(progress > 1, "progress is notified while a download with a known length runs");
        QVERIFY2(growthMb < 20.0, "the download is held in memory");
        QVERIFY(hasInstallerPattern(**outcome.value, size));
        QFile::remove(**outcome.value);
    }

    void progressOnlyWithAKnownLength_data()
    {
        QTest::addColumn<bool>("announceLength");
        QTest::newRow("length announced") << true;
        QTest::newRow("no length, the connection's end") << false;
    }

    void progressOnlyWithAKnownLength()
    {
        QFETCH(bool, announceLength);
        _installer(QStringLiteral("setup.exe"), {{"size", 3000000}, {"announceLength", announceLength}});
        SelfUpdaterController controller;
        Notifications notified(controller);
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _url(QStringLiteral("setup.exe"))));
        QVERIFY(outcome.ok() && outcome.value->has_value());
        QVERIFY(hasInstallerPattern(**outcome.value, 3000000));
        QCOMPARE(notified.states.first(), QStringLiteral("downloading"));
        QCOMPARE(notified.states.last(), QStringLiteral("downloaded"));
        const qsizetype progress = notified.states.count(QStringLiteral("downloading")) - 1;
        if (announceLength) {
            QVERIFY2(progress > 0, "no progress notified");
        } else {
            QCOMPARE(progress, 0);
        }
    }

    void brokenDownloadsLeaveNoFile_data()
    {
        QTest::addColumn<QByteArray>("options");
        QTest::addColumn<QString>("message");  // empty: the network layer's text
        QTest::newRow("cut off cleanly half-way") << QByteArray(R"({"size": 2000000, "truncateAt": 1000000})") << QString();
        QTest::newRow("connection reset half-way") << QByteArray(R"({"size": 2000000, "abortAt": 1000000})") << QString();
        QTest::newRow("server error") << QByteArray(R"({"size": 2000000, "status": 500})")
                                      << QStringLiteral("Download failed with HTTP status 500");
        QTest::newRow("not found") << QByteArray(R"({"size": 10, "status": 404})")
                                   << QStringLiteral("Download failed with HTTP status 404");
    }

    void brokenDownloadsLeaveNoFile()
    {
        QFETCH(QByteArray, options);
        QFETCH(QString, message);
        _installer(QStringLiteral("broken.exe"), json::parse(options.toStdString()));
        SelfUpdaterController controller;
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _url(QStringLiteral("broken.exe"))));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QCOMPARE(controller.status(), UpdaterStatus::error);
        const QString error = controller.errorMessage().value_or(QString());
        QVERIFY(!error.isEmpty());
        if (!message.isEmpty()) {
            QCOMPARE(error, message);
        }
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  download ERROR: ") + error + QLatin1Char('\n'))));

        // The new folder is gone with whatever it held: no file that looks
        // complete, no leftover temporary file either (and the folders of
        // earlier tests' downloads went before it started).
        QCOMPARE(_downloadFolders(), QStringList());
    }

    // A download past the limit it is given, whether announced up front or
    // only seen as it arrives, is stopped and leaves nothing behind.
    void downloadPastItsLimitIsStopped_data()
    {
        QTest::addColumn<bool>("announceLength");
        QTest::newRow("length announced") << true;
        QTest::newRow("no length, the connection's end") << false;
    }

    void downloadPastItsLimitIsStopped()
    {
        QFETCH(bool, announceLength);
        _installer(QStringLiteral("big.exe"), {{"size", 3000000}, {"announceLength", announceLength}});
        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        const auto outcome = runTask(downloadToFile(HttpSession::instance(), QUrl(_url(QStringLiteral("big.exe"))),
                                                    folder.filePath(QStringLiteral("big.exe")), {}, 1024 * 1024));
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("Download larger than 1 MiB"));
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }

    void installerOverPlainHttpIsRefused()
    {
        const QString url = QStringLiteral("http://%1/downloads/setup.exe").arg(_devhost.host());
        _installer(QStringLiteral("setup.exe"), {{"size", 1000}});
        _devhost.control(json{{"catalog", {{"json", json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                                   {"autoUpdateUrl", url.toStdString()}}})}}}});
        const QStringList before = _downloadFolders();
        SelfUpdaterController controller;
        Notifications notified(controller);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(notified.states, QStringList({"checking", "available", "downloading", "error"}));
        const QString error = QStringLiteral("Refused to download: the URL is not https: \"%1\"").arg(url);
        QCOMPARE(controller.errorMessage().value_or(QString()), error);
        QVERIFY(!controller.downloadedFilePath());
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  download ERROR: ") + error + QLatin1Char('\n'))));
        QCOMPARE(_downloadFolders(), before);
    }

    // A catalog far larger than any real one fails the check once it
    // passes the limit, without being read whole.
    void oversizedCatalogEndsInError_data()
    {
        QTest::addColumn<bool>("announceLength");
        QTest::newRow("length announced") << true;
        QTest::newRow("no length, the connection's end") << false;
    }

    void oversizedCatalogEndsInError()
    {
        QFETCH(bool, announceLength);
        _installer(QStringLiteral("setup.exe"), {{"size", 1000}});
        // A valid catalog offering a newer build, padded with blanks.
        _devhost.control(json{{"catalog", {{"json", json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                                   {"autoUpdateUrl", _url(QStringLiteral("setup.exe")).toStdString()}}})},
                                           {"bodySize", 64 * 1024 * 1024},
                                           {"announceLength", announceLength}}}});
        SelfUpdaterController controller;
        Notifications notified(controller);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(notified.states, QStringList({"checking", "error"}));
        QCOMPARE(controller.errorMessage().value_or(QString()), QStringLiteral("answer larger than 8 MiB"));
        QVERIFY(_log.text().contains(updaterError(QStringLiteral("ERROR: SelfUpdaterController:checkForUpdate: answer larger than 8 MiB\n"))));
        QVERIFY(!_log.text().contains(QStringLiteral("Pulled catalog")));
        QCOMPARE(_devhost.requestsFor("/downloads/setup.exe").size(), 0u);
    }

    void aSecondDownloadWhileOneRunsReturnsNone()
    {
        _installer(QStringLiteral("slow.exe"), {{"size", 600000}, {"bytesPerSecond", 400000}});
        SelfUpdaterController controller;
        std::optional<std::optional<QString>> firstResult;
        auto first = [](SelfUpdaterController &controller, QString url,
                        std::optional<std::optional<QString>> &result) -> QCoro::Task<> {
            result = co_await SelfUpdaterControllerTestAccess::downloadFile(controller, std::move(url));
        }(controller, _url(QStringLiteral("slow.exe")), firstResult);
        QCOMPARE(controller.status(), UpdaterStatus::downloading);

        _log.mark();
        Notifications notified(controller);
        const auto second = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _url(QStringLiteral("slow.exe"))), std::chrono::seconds(1));
        QVERIFY(second.ok());
        QVERIFY(!second.value->has_value());
        QCOMPARE(controller.status(), UpdaterStatus::downloading);
        QVERIFY(!notified.states.contains(QStringLiteral("error")));
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("_downloadFile(%1)\n").arg(_url(QStringLiteral("slow.exe"))))));

        QVERIFY(runTask(std::move(first), std::chrono::seconds(60)).ok());
        QVERIFY(firstResult && firstResult->has_value());
        QVERIFY(hasInstallerPattern(**firstResult, 600000));
        QCOMPARE(controller.status(), UpdaterStatus::downloaded);
        QCOMPARE(_devhost.requestsFor("/downloads/slow.exe").size(), 1u);
    }

    void unsafeFileNamesAreRefused_data()
    {
        QTest::addColumn<QString>("tail");  // what follows /downloads
        QTest::newRow("empty") << QStringLiteral("/");
        QTest::newRow("dot") << QStringLiteral("/.");
        QTest::newRow("dot dot") << QStringLiteral("/..");
        QTest::newRow("dot dot after a backslash") << QStringLiteral("/setup.exe\\..");
        QTest::newRow("NUL") << QStringLiteral("/setup") + QChar(0) + QStringLiteral(".exe");
        QTest::newRow("line feed") << QStringLiteral("/setup\n.exe");
        QTest::newRow("escape") << QStringLiteral("/setup\x1b.exe");
        QTest::newRow("a name only in the query") << QStringLiteral("/?file=setup.exe");
        QTest::newRow("an escaped control character") << QStringLiteral("/setup%1B.exe");
    }

    void unsafeFileNamesAreRefused()
    {
        QFETCH(QString, tail);
        const QString url = QStringLiteral("https://%1/downloads").arg(_devhost.host()) + tail;
        const QStringList before = _downloadFolders();
        SelfUpdaterController controller;
        Notifications notified(controller);
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, url));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QCOMPARE(notified.states, QStringList({"downloading", "error"}));
        const QString error = controller.errorMessage().value_or(QString());
        QVERIFY2(error.startsWith(QLatin1String("Refused to download: the URL does not end in a safe file name: ")), qPrintable(error));
        for (const QChar c : error) {
            QVERIFY2(c.category() != QChar::Other_Control, "a control character reached the message");
        }
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  download ERROR: ") + error + QLatin1Char('\n'))));
        QCOMPARE(_downloadFolders(), before);
        QCOMPARE(_devhost.requests().size(), 0u);
    }

    void installBeforeAndAfterADownload()
    {
        _installer(QStringLiteral("setup.exe"), {{"size", 1000}});
        SelfUpdaterController controller;
        QCOMPARE(runTask(controller.installIfReady()).error.value_or(QString()), QStringLiteral("No update downloaded yet."));
        QCOMPARE(controller.status(), UpdaterStatus::idle);

        _devhost.control(json{{"catalog",
                               {{"json", json::array({{{"build", 42}, {"version", "1.4.0"}, {"platform", "windows"},
                                                       {"autoUpdateUrl", _url(QStringLiteral("setup.exe")).toStdString()}}})}}}});
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(controller.status(), UpdaterStatus::downloaded);
        const QString path = controller.downloadedFilePath().value_or(QString());
        Notifications notified(controller);
        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(notified.states, QStringList({"installing", "idle"}));
        QCOMPARE(controller.downloadedFilePath().value_or(QString()), path);
        const QString log = _log.text();
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  about to installAndRestart() the downloaded file %1...\n").arg(path))));
        QVERIFY(log.contains(AppLogger::mark(AppLogger::Level::Error) +
                             QStringLiteral(" [self-updater] SelfUpdater:installAndRestart(): No implementation for this platform.\n")));
        QVERIFY(log.endsWith(updaterInfo(QStringLiteral("  installing and restarting...\n"))));
    }

    void cleanupTestCase() { _devhost.stop(); }
};

QTEST_GUILESS_MAIN(TestSelfUpdaterDevhost)
#include "tst_self_updater_devhost.moc"
