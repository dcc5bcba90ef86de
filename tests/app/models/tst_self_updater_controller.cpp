// The update controller against a loopback HTTP server: the catalog's
// cases with the states each one notifies, the catalog entry format, the
// download folder and the install request.

#include "support/loopback_http_server.h"
#include "support/self_updater_controller_test_access.h"
#include "support/updater_test_support.h"

#include "app/models/self_updater_controller.h"
#include "host/network/http_session.h"
#include "host/channels/method_channel.h"
#include "host/platform/package_info.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <unistd.h>

using json = nlohmann::ordered_json;

namespace {

// A launcher that fails the way the test asks.
class FailingLauncher final : public SelfUpdater
{
public:
    enum class Failure { Channel, ChannelWithoutMessage, Other };
    explicit FailingLauncher(Failure failure) : _failure(failure) {}

    QCoro::Task<> installAndRestart(QString path, std::optional<QString>) override
    {
        paths.append(path);
        switch (_failure) {
        case Failure::Channel:
            throw ChannelError("E_INSTALL", std::string("installer rejected"), {});
        case Failure::ChannelWithoutMessage:
            throw ChannelError("E_INSTALL", std::nullopt, {});
        case Failure::Other:
            throw std::runtime_error("disk full");
        }
        co_return;
    }

    QStringList paths;

private:
    Failure _failure;
};

// A launcher that records what it is asked to install, and refuses it
// when told to.
class RecordingLauncher final : public SelfUpdater
{
public:
    QCoro::Task<> installAndRestart(QString path, std::optional<QString> sha256) override
    {
        paths.append(path);
        hashes.append(sha256);
        if (refusal) {
            throw InstallerRefused(*refusal);
        }
        co_return;
    }

    QStringList paths;
    QList<std::optional<QString>> hashes;
    std::optional<QString> refusal;
};

// The states a controller notifies, with repeated progress notifications
// of one download counted once.
class StateRecorder
{
public:
    explicit StateRecorder(SelfUpdaterController &controller)
    {
        QObject::connect(&controller, &SelfUpdaterController::changed, &controller, [this, &controller] {
            const QString state = updaterStatusName(controller.status());
            if (states.isEmpty() || states.last() != state || state != QLatin1String("downloading")) {
                states.append(state);
            }
        });
    }
    QStringList states;
};

// What the function printed on standard output.
QString capturedStdout(const std::function<void()> &run)
{
    std::fflush(stdout);
    QTemporaryFile sink;
    if (!sink.open()) {
        qFatal("cannot open a file for standard output");
    }
    const int saved = ::dup(STDOUT_FILENO);
    ::dup2(sink.handle(), STDOUT_FILENO);
    run();
    std::fflush(stdout);
    ::dup2(saved, STDOUT_FILENO);
    ::close(saved);
    QFile read(sink.fileName());
    read.open(QIODevice::ReadOnly);
    return QString::fromUtf8(read.readAll());
}

} // namespace

class TestSelfUpdaterController : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    LoopbackHttpServer _server;
    LogTail _log;

    QString _temporary() const { return _root.path() + QStringLiteral("/tmp"); }

    QStringList _downloadFolders() const
    {
        return QDir(_temporary()).entryList({QStringLiteral("varnuai_*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // A controller that has downloaded (or found) the installer of the
    // catalog's one entry.
    std::optional<QString> _download(SelfUpdaterController &controller, qint64 build = 42,
                                     const QString &query = QString())
    {
        _offer(build, query);
        const auto outcome = runTask(controller.checkForUpdate());
        if (!outcome.ok()) {
            return std::nullopt;
        }
        return controller.downloadedFilePath();
    }

    // A catalog whose one entry offers /setup.exe (with the query) as the
    // given build.
    void _offer(qint64 build, const QString &query = QString(), const std::optional<QString> &sha256 = std::nullopt)
    {
        _server.setRoute(QStringLiteral("/setup.exe") + query, {200, "application/octet-stream", "MZ installer", false});
        json entry{{"build", build}, {"version", "1.4.0"}, {"platform", "windows"},
                   {"autoUpdateUrl", (_server.url(QStringLiteral("/setup.exe")) + query).toStdString()}};
        if (sha256) {
            entry["sha256"] = sha256->toStdString();
        }
        _server.setRoute(QStringLiteral("/_versions.json"),
                         {200, "application/json", QByteArray::fromStdString(json::array({entry}).dump()), false});
    }

    int _installerRequests() const
    {
        return int(std::count_if(_server.requested.begin(), _server.requested.end(),
                                 [](const QString &path) { return path.startsWith(QLatin1String("/setup.exe")); }));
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
        Facility<PackageInfo>::install<FixedPackageInfo>(QStringLiteral("1.3.0"), QStringLiteral("41"));
        _server.clear();
        _log.mark();
    }

    void catalog_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("httpStatus");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("buildNumber");
        QTest::addColumn<QStringList>("states");
        QTest::addColumn<QString>("errorMessage");     // empty: none
        QTest::addColumn<QString>("chosenVersion");    // empty: none
        QTest::addColumn<QString>("downloadedName");   // empty: no file

        const QByteArray json = "application/json";
        const QStringList downloaded{"checking", "available", "downloading", "downloaded"};
        const QStringList upToDate{"checking", "upToDate"};
        const QStringList failed{"checking", "error"};
        const QByteArray windows40 = R"({"build": 40, "version": "1.2.0", "platform": "windows", "autoUpdateUrl": "{base}/old.exe"})";

        QTest::newRow("the first of two newest builds")
            << "[" + windows40 + R"(, {"build": 42, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe", "changes": ["Faster"]},)"
                   R"( {"build": 42, "version": "1.4.1", "platform": "windows", "autoUpdateUrl": "{base}/b.exe"}])"
            << 200 << json << "41" << downloaded << QString() << "1.4.0" << "a.exe";
        QTest::newRow("a newer build for another platform only")
            << "[" + windows40 + R"(, {"build": 50, "version": "2.0.0", "platform": "macos", "autoUpdateUrl": "{base}/b.exe"}])"
            << 200 << json << "41" << upToDate << QString() << QString() << QString();
        QTest::newRow("another platform's entry without autoUpdateUrl")
            << QByteArray(R"([{"build": 42, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe"},)"
               R"( {"build": 50, "version": "2.0.0", "platform": "macos"}])")
            << 200 << json << "41" << failed << "VersionInfo: Required field autoUpdateUrl is missing" << QString() << QString();
        QTest::newRow("a build number with a fraction")
            << QByteArray(R"([{"build": 42.0, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe"}])")
            << 200 << json << "41" << failed << "VersionInfo: Field build must be an integer, but is a number with a fraction (42.0)"
            << QString() << QString();
        QTest::newRow("a null build number")
            << QByteArray(R"([{"build": null, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe"}])")
            << 200 << json << "41" << failed << "VersionInfo: Field build must be an integer, but is null" << QString() << QString();
        QTest::newRow("a newer build with an empty URL")
            << QByteArray(R"([{"build": 42, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": ""}])")
            << 200 << json << "41" << upToDate << QString() << QString() << QString();
        QTest::newRow("only older and equal builds")
            << "[" + windows40 + R"(, {"build": 41, "version": "1.3.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe"}])"
            << 200 << json << "41" << upToDate << QString() << QString() << QString();
        QTest::newRow("catalog answered 404")
            << QByteArray("not here") << 404 << QByteArray("text/plain") << "41" << failed << "Failed to fetch manifest: 404"
            << QString() << QString();
        QTest::newRow("catalog answered 200 but not JSON")
            << QByteArray("<html>") << 200 << QByteArray("text/html") << "41" << failed
            << "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"
            << QString() << QString();
        QTest::newRow("a body that is not an array")
            << QByteArray(R"({"build": 42})") << 200 << json << "41" << failed << "The catalog must be an array, but is an object"
            << QString() << QString();
        QTest::newRow("an element that is not an object")
            << "[" + windows40 + ", 42]" << 200 << json << "41" << failed << "Catalog element 1 must be an object, but is an integer"
            << QString() << QString();
        QTest::newRow("changes given as a text")
            << QByteArray(R"([{"build": 42, "version": "1.4.0", "platform": "windows", "autoUpdateUrl": "{base}/a.exe", "changes": "Faster"}])")
            << 200 << json << "41" << failed << "VersionInfo: Field changes must be an array or null, but is a text" << QString() << QString();
        QTest::newRow("a build number that is not a number")
            << "[" + windows40 + "]" << 200 << json << "41a" << failed << "The build number is not a decimal integer: 41a"
            << QString() << QString();
        // Without a charset the body is Latin-1, whatever the media type.
        const QByteArray sharpS = "[{\"build\": 42, \"version\": \"1.4.0-" + QString(QChar(0xDF)).toUtf8() +
                                  "\", \"platform\": \"windows\", \"autoUpdateUrl\": \"{base}/a.exe\"}]";
        QTest::newRow("UTF-8 body without a charset")
            << sharpS << 200 << json << "41" << downloaded << QString() << QStringLiteral("1.4.0-\u00C3\u009F") << "a.exe";
        QTest::newRow("UTF-8 body without a content type")
            << sharpS << 200 << QByteArray() << "41" << downloaded << QString() << QStringLiteral("1.4.0-\u00C3\u009F") << "a.exe";
        QTest::newRow("UTF-8 body with its charset")
            << sharpS << 200 << QByteArray("application/json; charset=UTF-8") << "41" << downloaded << QString()
            << QStringLiteral("1.4.0-\u00DF") << "a.exe";
    }

    void catalog()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, httpStatus);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, buildNumber);
        QFETCH(QStringList, states);
        QFETCH(QString, errorMessage);
        QFETCH(QString, chosenVersion);
        QFETCH(QString, downloadedName);

        Facility<PackageInfo>::install<FixedPackageInfo>(QStringLiteral("1.3.0"), buildNumber);
        body.replace("{base}", _server.url(QString()).toUtf8());
        _server.setRoute(QStringLiteral("/_versions.json"), {httpStatus, contentType, body, false});
        _server.setRoute(QStringLiteral("/a.exe"), {200, "application/octet-stream", "installer a", false});
        _server.setRoute(QStringLiteral("/b.exe"), {200, "application/octet-stream", "installer b", false});

        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        StateRecorder recorder(controller);
        const auto outcome = runTask(controller.checkForUpdate());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));

        QCOMPARE(recorder.states, states);
        QCOMPARE(controller.errorMessage().value_or(QString()), errorMessage);
        QCOMPARE(controller.availableVersion() ? controller.availableVersion()->version : QString(), chosenVersion);
        const QString log = _log.text();
        QVERIFY(log.contains(updaterInfo(QStringLiteral("checkForUpdate()\n"))));
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  package.buildNumber = ") + buildNumber + QLatin1Char('\n'))));
        if (!errorMessage.isEmpty()) {
            QVERIFY2(log.contains(updaterError(QStringLiteral("ERROR: SelfUpdaterController:checkForUpdate: ") + errorMessage + QLatin1Char('\n'))),
                     qPrintable(log));
        }
        if (states.endsWith(QStringLiteral("upToDate"))) {
            QVERIFY(log.contains(updaterInfo(QStringLiteral("  No new versions for this platform: windows\n"))));
        }
        if (downloadedName.isEmpty()) {
            QVERIFY(!controller.downloadedFilePath());
            QVERIFY(!_server.requested.contains(QStringLiteral("/a.exe")));
            QVERIFY(!_server.requested.contains(QStringLiteral("/b.exe")));
            return;
        }
        QVERIFY(controller.downloadedFilePath());
        const QFileInfo file(*controller.downloadedFilePath());
        QCOMPARE(file.fileName(), downloadedName);
        QFile saved(file.filePath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("installer a"));
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  New version to download: 42 (%1 for windows)\n").arg(chosenVersion))));
        QVERIFY(log.contains(updaterInfo(QStringLiteral("_downloadFile(%1)\n").arg(_server.url(QStringLiteral("/a.exe"))))));
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  download COMPLETE\n"))));
    }

    void catalogIsLoggedWholeWithItsLength()
    {
        const QByteArray body = R"([{"build": 30, "version": "1.0.0", "platform": "windows", "autoUpdateUrl": "x/a.exe"},)"
                                "\n"
                                R"({"build": 31, "version": "1.0.1", "platform": "linux", "autoUpdateUrl": "x/b"}])";
        _server.setRoute(QStringLiteral("/_versions.json"), {200, "application/json", body, false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        const QString log = _log.text();
        // One log record per line of the body, each behind the level's mark.
        QVERIFY2(log.contains(updaterInfo(QStringLiteral("  Pulled catalog: [{\"build\": 30, \"version\": \"1.0.0\", \"platform\": "
                                                  "\"windows\", \"autoUpdateUrl\": \"x/a.exe\"},\n")) +
                              AppLogger::mark(AppLogger::Level::Info) +
                              QStringLiteral(" {\"build\": 31, \"version\": \"1.0.1\", \"platform\": \"linux\", \"autoUpdateUrl\": \"x/b\"}]\n")),
                 qPrintable(log));
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  catalog.length = 2\n"))));
        QCOMPARE(controller.status(), UpdaterStatus::upToDate);
    }

    void unreachableCatalogEndsInError()
    {
        // A port nobody listens on: the network layer's text is the message.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        SelfUpdaterController controller(QStringLiteral("http://127.0.0.1:%1/_versions.json").arg(port));
        StateRecorder recorder(controller);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(recorder.states, QStringList({"checking", "error"}));
        QCOMPARE(controller.errorMessage().value_or(QString()), QStringLiteral("Connection refused"));
    }

    void withoutPackageInformationTheCheckFails()
    {
        Facility<PackageInfo>::set(nullptr);
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        StateRecorder recorder(controller);
        const auto outcome = runTask(controller.checkForUpdate());
        QVERIFY(outcome.error);
        QCOMPARE(controller.status(), UpdaterStatus::checking);
        QCOMPARE(recorder.states, QStringList({"checking"}));
        QVERIFY(_server.requested.isEmpty());
    }

    void aNewCheckClearsTheLastError()
    {
        _server.setRoute(QStringLiteral("/_versions.json"), {500, "text/plain", "down", false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QCOMPARE(controller.errorMessage().value_or(QString()), QStringLiteral("Failed to fetch manifest: 500"));
        std::optional<QString> seenWhileChecking = QStringLiteral("unset");
        connect(&controller, &SelfUpdaterController::changed, this, [&] {
            if (controller.status() == UpdaterStatus::checking) {
                seenWhileChecking = controller.errorMessage();
            }
        });
        _server.setRoute(QStringLiteral("/_versions.json"), {200, "application/json", "[]", false});
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QVERIFY(!seenWhileChecking);
        QCOMPARE(controller.status(), UpdaterStatus::upToDate);
    }

    void versionInfoFromJson_data()
    {
        QTest::addColumn<QByteArray>("object");
        QTest::addColumn<QString>("error");        // empty: converts
        QTest::addColumn<QString>("console");      // what is printed
        QTest::addColumn<QStringList>("changes");
        QTest::addColumn<QVariant>("sha256");      // invalid: none

        QTest::newRow("all keys, extra keys ignored")
            << QByteArray(R"({"build": 7, "version": "1.0", "platform": "windows", "autoUpdateUrl": "u", "changes": ["a", 2, null, {"k": 1}], "size": 10})")
            << QString() << QString() << QStringList({"a", "2", "null", "{\"k\":1}"}) << QVariant();
        QTest::newRow("changes null")
            << QByteArray(R"({"build": 7, "version": "1.0", "platform": "windows", "autoUpdateUrl": "u", "changes": null})")
            << QString() << QString() << QStringList() << QVariant();
        QTest::newRow("keys are taken in order: build first")
            << QByteArray(R"({"platform": "windows"})") << "VersionInfo: Required field build is missing"
            << "  ERROR: Missing the field build\n" << QStringList() << QVariant();
        QTest::newRow("version missing")
            << QByteArray(R"({"build": 7, "platform": "windows", "autoUpdateUrl": "u"})") << "VersionInfo: Required field version is missing"
            << "  ERROR: Missing the field version\n" << QStringList() << QVariant();
        QTest::newRow("a present null passes the presence check")
            << QByteArray(R"({"build": 7, "version": null, "platform": "windows", "autoUpdateUrl": "u"})")
            << "VersionInfo: Field version must be a text, but is null" << QString() << QStringList() << QVariant();
        QTest::newRow("a build beyond 64 bits")
            << QByteArray(R"({"build": 18446744073709551615, "version": "1", "platform": "windows", "autoUpdateUrl": "u"})")
            << "VersionInfo: Field build must be a signed 64-bit integer, but is an integer" << QString() << QStringList() << QVariant();
        QTest::newRow("a build given as text")
            << QByteArray(R"({"build": "42", "version": "1", "platform": "windows", "autoUpdateUrl": "u"})")
            << "VersionInfo: Field build must be an integer, but is a text" << QString() << QStringList() << QVariant();
        QTest::newRow("sha256 given")
            << QByteArray(R"({"build": 7, "version": "1.0", "platform": "windows", "autoUpdateUrl": "u", "sha256": "AbC0"})")
            << QString() << QString() << QStringList() << QVariant(QStringLiteral("AbC0"));
        QTest::newRow("sha256 null is none")
            << QByteArray(R"({"build": 7, "version": "1.0", "platform": "windows", "autoUpdateUrl": "u", "sha256": null})")
            << QString() << QString() << QStringList() << QVariant();
        QTest::newRow("sha256 given as a number")
            << QByteArray(R"({"build": 7, "version": "1.0", "platform": "windows", "autoUpdateUrl": "u", "sha256": 12})")
            << "VersionInfo: Field sha256 must be a text or null, but is an integer" << QString() << QStringList() << QVariant();
    }

    void versionInfoFromJson()
    {
        QFETCH(QByteArray, object);
        QFETCH(QString, error);
        QFETCH(QString, console);
        QFETCH(QStringList, changes);
        QFETCH(QVariant, sha256);

        const json parsed = json::parse(object.toStdString());
        std::optional<VersionInfo> info;
        QString thrown;
        const QString printed = capturedStdout([&] {
            try {
                info = VersionInfo::fromJson(parsed);
            } catch (const std::exception &failure) {
                thrown = QString::fromUtf8(failure.what());
            }
        });
        QCOMPARE(thrown, error);
        QCOMPARE(printed, console);
        if (error.isEmpty()) {
            QVERIFY(info);
            QCOMPARE(info->build, qint64(7));
            QCOMPARE(info->version, QStringLiteral("1.0"));
            QCOMPARE(info->platform, QStringLiteral("windows"));
            QCOMPARE(info->autoUpdateUrl, QStringLiteral("u"));
            QCOMPARE(info->changes, changes);
            QCOMPARE(info->sha256.has_value(), sha256.isValid());
            QCOMPARE(info->sha256.value_or(QString()), sha256.toString());
        }
    }

    void downloadsGoToOwnerOnlyFolders()
    {
        _server.setRoute(QStringLiteral("/setup.exe"), {200, "application/octet-stream", "MZ installer", false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        const auto first = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _server.url(QStringLiteral("/setup.exe"))));
        QVERIFY(first.ok() && first.value->has_value());

        const QFileInfo file(**first.value);
        QCOMPARE(file.fileName(), QStringLiteral("setup.exe"));
        QCOMPARE(QFileInfo(file.absolutePath()).absolutePath(), QFileInfo(_temporary()).absoluteFilePath());
        QVERIFY(QFileInfo(file.absolutePath()).fileName().startsWith(QLatin1String("varnuai_")));
        QCOMPARE(QFileInfo(file.absolutePath()).permissions() & (QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup |
                                                                  QFile::ReadOther | QFile::WriteOther | QFile::ExeOther),
                 QFile::Permissions());
        QFile saved(file.filePath());
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("MZ installer"));
        // Beside it only the record of the complete download and the lock
        // this run holds; no temporary file.
        QCOMPARE(QDir(file.absolutePath()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList({"setup.exe", "varnuai-download.json", "varnuai-download.lock"}));
        QCOMPARE(controller.status(), UpdaterStatus::downloaded);
        QCOMPARE(_downloadFolders().size(), 1);
    }

    // Each run of the program checks once; a run that is offered the build
    // an earlier run downloaded whole shows that download without fetching
    // it again, and only one folder is kept.
    void laterRunsReuseACompleteDownload_data()
    {
        QTest::addColumn<QString>("firstQuery");
        QTest::addColumn<QString>("laterQuery");
        QTest::addColumn<qint64>("build");  // one of its own per row, so no row finds another's download
        QTest::newRow("the same link") << QString() << QString() << qint64(45);
        QTest::newRow("a signed link whose query changes") << QStringLiteral("?sig=one") << QStringLiteral("?sig=two") << qint64(46);
    }

    void laterRunsReuseACompleteDownload()
    {
        QFETCH(QString, firstQuery);
        QFETCH(QString, laterQuery);
        QFETCH(qint64, build);
        std::optional<QString> first;
        {
            SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
            first = _download(controller, build, firstQuery);
        }
        QVERIFY(first);
        QCOMPARE(QFileInfo(*first).fileName(), QStringLiteral("setup.exe"));
        QCOMPARE(_installerRequests(), 1);

        _log.mark();
        SelfUpdaterController later(_server.url(QStringLiteral("/_versions.json")));
        StateRecorder recorder(later);
        QCOMPARE(_download(later, build, laterQuery), first);
        QCOMPARE(recorder.states, QStringList({"checking", "available", "downloading", "downloaded"}));
        QCOMPARE(_installerRequests(), 1);
        QCOMPARE(_downloadFolders().size(), 1);
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  already downloaded: ") + *first + QLatin1Char('\n'))));
        QVERIFY(_log.text().endsWith(updaterInfo(QStringLiteral("  download COMPLETE\n"))));
    }

    // What an earlier run left that is not a complete download of the
    // offered build is removed, and the installer downloaded again.
    void incompleteOrOlderDownloadsAreReplaced_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("the file shorter than recorded") << QStringLiteral("truncate");
        QTest::newRow("the file longer than recorded") << QStringLiteral("append");
        QTest::newRow("no record: the download broke off") << QStringLiteral("no record");
        QTest::newRow("an unreadable record") << QStringLiteral("garbled record");
        QTest::newRow("the file gone") << QStringLiteral("no file");
        QTest::newRow("an older build's download") << QStringLiteral("older build");
    }

    void incompleteOrOlderDownloadsAreReplaced()
    {
        QFETCH(QString, damage);
        const qint64 build = damage == QLatin1String("older build") ? 42 : 43;
        std::optional<QString> earlier;
        {
            SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
            earlier = _download(controller, build);
        }
        QVERIFY(earlier);
        const QString folder = QFileInfo(*earlier).path();
        QFile file(*earlier);
        QFile record(QDir(folder).filePath(QStringLiteral("varnuai-download.json")));
        if (damage == QLatin1String("truncate")) {
            QVERIFY(file.resize(4));
        } else if (damage == QLatin1String("append")) {
            QVERIFY(file.open(QIODevice::Append) && file.write("!") == 1);
            file.close();
        } else if (damage == QLatin1String("no record")) {
            QVERIFY(record.remove());
        } else if (damage == QLatin1String("garbled record")) {
            QVERIFY(record.open(QIODevice::WriteOnly | QIODevice::Truncate) && record.write("{\"build\": 43,") > 0);
            record.close();
        } else if (damage == QLatin1String("no file")) {
            QVERIFY(file.remove());
        }
        const int requestsBefore = _installerRequests();

        SelfUpdaterController later(_server.url(QStringLiteral("/_versions.json")));
        const std::optional<QString> again = _download(later, 43);
        QVERIFY(again);
        QVERIFY(QFileInfo(*again).path() != folder);
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(_installerRequests(), requestsBefore + 1);
        QCOMPARE(_downloadFolders(), QStringList({QFileInfo(QFileInfo(*again).path()).fileName()}));
        QFile saved(*again);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(saved.readAll(), QByteArray("MZ installer"));
    }

    // A check that finds nothing newer keeps no installer of an earlier
    // offer (the running build has caught up with it).
    void upToDateRemovesEarlierDownloads()
    {
        {
            SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
            QVERIFY(_download(controller, 42));
        }
        QCOMPARE(_downloadFolders().size(), 1);
        Facility<PackageInfo>::install<FixedPackageInfo>(QStringLiteral("1.4.0"), QStringLiteral("42"));
        SelfUpdaterController later(_server.url(QStringLiteral("/_versions.json")));
        QVERIFY(runTask(later.checkForUpdate()).ok());
        QCOMPARE(later.status(), UpdaterStatus::upToDate);
        QCOMPARE(_downloadFolders(), QStringList());
    }

    // A second copy of the program, offered another build, leaves the
    // folder the first copy is showing in place until that copy ends; a
    // folder whose download another copy is still writing is kept as well.
    void foldersHeldByARunningCopyAreKept()
    {
        auto running = std::make_unique<SelfUpdaterController>(_server.url(QStringLiteral("/_versions.json")));
        const std::optional<QString> shown = _download(*running, 42);
        QVERIFY(shown);

        QTemporaryDir writing(_temporary() + QStringLiteral("/varnuai_XXXXXX"));
        QVERIFY(writing.isValid());
        QLockFile writer(writing.filePath(QStringLiteral("varnuai-download.lock")));
        QVERIFY(writer.tryLock(0));
        QFile partial(writing.filePath(QStringLiteral("setup.exe")));
        QVERIFY(partial.open(QIODevice::WriteOnly) && partial.write("MZ") == 2);
        partial.close();

        {
            SelfUpdaterController second(_server.url(QStringLiteral("/_versions.json")));
            QVERIFY(_download(second, 43));
        }
        QVERIFY(QFileInfo::exists(*shown));
        QVERIFY(QFileInfo::exists(partial.fileName()));

        running.reset();
        writer.unlock();
        SelfUpdaterController third(_server.url(QStringLiteral("/_versions.json")));
        const std::optional<QString> kept = _download(third, 43);
        QVERIFY(kept);
        QVERIFY(!QFileInfo::exists(*shown));
        QVERIFY(!QFileInfo::exists(writing.path()));
        QCOMPARE(_downloadFolders(), QStringList({QFileInfo(QFileInfo(*kept).path()).fileName()}));
    }

    // Only folders of ours are removed: a link, a folder others may enter,
    // one of another user's kind (holding a folder or a link) are left as
    // they are, and a link is never followed.
    void foldersNotOursAreLeftAlone()
    {
        QTemporaryDir elsewhere;
        QVERIFY(elsewhere.isValid());
        QFile precious(elsewhere.filePath(QStringLiteral("precious.txt")));
        QVERIFY(precious.open(QIODevice::WriteOnly) && precious.write("keep") == 4);
        precious.close();
        const QString temporary = _temporary();
        QVERIFY(QFile::link(elsewhere.path(), temporary + QStringLiteral("/varnuai_link")));

        QVERIFY(QDir(temporary).mkdir(QStringLiteral("varnuai_open")));
        QVERIFY(QFile::setPermissions(temporary + QStringLiteral("/varnuai_open"),
                                      QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                          QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther));
        QFile open(temporary + QStringLiteral("/varnuai_open/setup.exe"));
        QVERIFY(open.open(QIODevice::WriteOnly) && open.write("MZ") == 2);
        open.close();

        QTemporaryDir nested(temporary + QStringLiteral("/varnuai_XXXXXX"));
        QVERIFY(nested.isValid());
        nested.setAutoRemove(false);
        QVERIFY(QDir(nested.path()).mkdir(QStringLiteral("inner")));

        QTemporaryDir linking(temporary + QStringLiteral("/varnuai_XXXXXX"));
        QVERIFY(linking.isValid());
        linking.setAutoRemove(false);
        QVERIFY(QFile::link(precious.fileName(), linking.filePath(QStringLiteral("setup.exe"))));

        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        const std::optional<QString> downloaded = _download(controller, 44);
        QVERIFY(downloaded);

        QVERIFY(QFileInfo(temporary + QStringLiteral("/varnuai_link")).isSymLink());
        QVERIFY(precious.open(QIODevice::ReadOnly));
        QCOMPARE(precious.readAll(), QByteArray("keep"));
        QVERIFY(QFileInfo::exists(open.fileName()));
        QVERIFY(QFileInfo(nested.filePath(QStringLiteral("inner"))).isDir());
        QVERIFY(QFileInfo(linking.filePath(QStringLiteral("setup.exe"))).isSymLink());

        QFile::remove(temporary + QStringLiteral("/varnuai_link"));
        QDir(temporary + QStringLiteral("/varnuai_open")).removeRecursively();
        QDir(nested.path()).removeRecursively();
        QDir(linking.path()).removeRecursively();
    }

    // A download that fails leaves no folder behind.
    void aFailedDownloadLeavesNoFolder()
    {
        _server.setRoute(QStringLiteral("/setup.exe"), {500, "text/plain", "broken", false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _server.url(QStringLiteral("/setup.exe"))));
        QVERIFY(outcome.ok() && !outcome.value->has_value());
        QCOMPARE(controller.errorMessage().value_or(QString()), QStringLiteral("Download failed with HTTP status 500"));
        QCOMPARE(_downloadFolders(), QStringList());
    }

    // The installer's name is the last segment of the URL's path.
    void installerFileName_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("name");
        QTest::newRow("plain") << QStringLiteral("https://cdn.example/downloads/varnu-1.4.0.exe") << QStringLiteral("varnu-1.4.0.exe");
        QTest::newRow("a signed link's query") << QStringLiteral("https://cdn.example/d/setup.exe?sig=ab/cd&exp=1")
                                               << QStringLiteral("setup.exe");
        QTest::newRow("a fragment") << QStringLiteral("https://cdn.example/d/setup.exe#part/2") << QStringLiteral("setup.exe");
        QTest::newRow("escapes decoded") << QStringLiteral("https://cdn.example/d/Varnu%20Setup.exe")
                                         << QStringLiteral("Varnu Setup.exe");
        QTest::newRow("an escaped slash separates") << QStringLiteral("https://cdn.example/d/a%2F..%2Fsetup.exe")
                                                    << QStringLiteral("setup.exe");
        QTest::newRow("after a backslash") << QStringLiteral("https://cdn.example/d/x\\setup.exe") << QStringLiteral("setup.exe");
        QTest::newRow("a path ending in a slash") << QStringLiteral("https://cdn.example/d/") << QString();
        QTest::newRow("no path, a query") << QStringLiteral("https://cdn.example?file=setup.exe") << QString();
    }

    void installerFileName()
    {
        QFETCH(QString, url);
        QFETCH(QString, name);
        QCOMPARE(UpdateCatalog::installerFileName(url), name);
    }

    void aMissingTemporaryFolderEndsInError()
    {
        QTemporaryDir otherRoot;  // has no "tmp" inside
        auto previous = Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(otherRoot.path()));
        _server.setRoute(QStringLiteral("/setup.exe"), {200, "application/octet-stream", "MZ", false});
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        StateRecorder recorder(controller);
        const auto outcome = runTask(SelfUpdaterControllerTestAccess::downloadFile(controller, _server.url(QStringLiteral("/setup.exe"))));
        Facility<StandardFolders>::set(std::move(previous));

        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QCOMPARE(recorder.states, QStringList({"downloading", "error"}));
        const QString message = controller.errorMessage().value_or(QString());
        QVERIFY2(message.startsWith(QLatin1String("_downloadFile() failed to create the temp directory; ")), qPrintable(message));
        QVERIFY(message.size() > int(qstrlen("_downloadFile() failed to create the temp directory; ")));
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  ERROR: ") + message + QLatin1Char('\n'))));
        QVERIFY(_server.requested.isEmpty());
    }

    void installBeforeADownloadFails()
    {
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        StateRecorder recorder(controller);
        const auto outcome = runTask(controller.installIfReady());
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("No update downloaded yet."));
        QVERIFY(recorder.states.isEmpty());
        QCOMPARE(controller.status(), UpdaterStatus::idle);
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("installIfReady()\n"))));
    }

    void installAfterADownloadLogsAndReturnsToIdle()
    {
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")));
        const std::optional<QString> path = _download(controller);
        QVERIFY(path);
        StateRecorder recorder(controller);
        _log.mark();

        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(recorder.states, QStringList({"installing", "idle"}));
        QCOMPARE(controller.downloadedFilePath(), path);
        QVERIFY(QFileInfo::exists(*path));
        QCOMPARE(_log.text(), updaterInfo(QStringLiteral("installIfReady()\n")) +
                                updaterInfo(QStringLiteral("  about to installAndRestart() the downloaded file %1...\n").arg(*path)) +
                                updaterError(QStringLiteral("SelfUpdater:installAndRestart(): No implementation for this platform.\n")) +
                                updaterInfo(QStringLiteral("  installing and restarting...\n")));
    }

    void aFailingLauncherEndsInError_data()
    {
        QTest::addColumn<int>("failure");
        QTest::addColumn<QString>("message");
        QTest::newRow("native channel") << int(FailingLauncher::Failure::Channel)
                                        << "installIfReady() failed: E_INSTALL - installer rejected";
        QTest::newRow("native channel without message") << int(FailingLauncher::Failure::ChannelWithoutMessage)
                                                        << "installIfReady() failed: E_INSTALL - null";
        QTest::newRow("any other failure") << int(FailingLauncher::Failure::Other) << "installIfReady() failed: disk full";
    }

    void aFailingLauncherEndsInError()
    {
        QFETCH(int, failure);
        QFETCH(QString, message);
        FailingLauncher launcher{FailingLauncher::Failure(failure)};
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")), launcher);
        const std::optional<QString> path = _download(controller);
        QVERIFY(path);
        StateRecorder recorder(controller);

        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(launcher.paths, QStringList({*path}));
        QCOMPARE(recorder.states, QStringList({"installing", "error"}));
        QCOMPARE(controller.errorMessage().value_or(QString()), message);
        const QString log = _log.text();
        QVERIFY(log.contains(updaterInfo(QStringLiteral("  ERROR: ") + message + QLatin1Char('\n'))));
        QVERIFY(!log.contains(QStringLiteral("installing and restarting")));
    }

    // The launcher is given the SHA-256 the catalog names for the offered
    // build, or none when it names none.
    void theCatalogsSha256GoesToTheLauncher_data()
    {
        QTest::addColumn<QVariant>("sha256");  // invalid: none in the catalog
        QTest::newRow("named") << QVariant(QStringLiteral("9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"));
        QTest::newRow("not named") << QVariant();
    }

    void theCatalogsSha256GoesToTheLauncher()
    {
        QFETCH(QVariant, sha256);
        const std::optional<QString> expected = sha256.isValid() ? std::optional<QString>(sha256.toString()) : std::nullopt;
        RecordingLauncher launcher;
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")), launcher);
        _offer(42, QString(), expected);
        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QVERIFY(controller.downloadedFilePath());

        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(launcher.paths, QStringList({*controller.downloadedFilePath()}));
        QCOMPARE(launcher.hashes.size(), 1);
        QCOMPARE(launcher.hashes.first(), expected);
        QCOMPARE(controller.status(), UpdaterStatus::idle);
        QVERIFY(!controller.installFailure());
    }

    // A refused installer ends in error with the launcher's reason kept
    // for the footer; the next check clears it.
    void aRefusedInstallerKeepsItsReason()
    {
        RecordingLauncher launcher;
        launcher.refusal = QStringLiteral("the download does not match the catalog's SHA-256, so it was removed.");
        SelfUpdaterController controller(_server.url(QStringLiteral("/_versions.json")), launcher);
        QVERIFY(_download(controller));

        QVERIFY(runTask(controller.installIfReady()).ok());
        QCOMPARE(controller.status(), UpdaterStatus::error);
        QCOMPARE(controller.installFailure().value_or(QString()), *launcher.refusal);
        QCOMPARE(controller.errorMessage().value_or(QString()), QStringLiteral("installIfReady() failed: ") + *launcher.refusal);
        QVERIFY(_log.text().contains(updaterInfo(QStringLiteral("  ERROR: installIfReady() failed: ") + *launcher.refusal + QLatin1Char('\n'))));

        QVERIFY(runTask(controller.checkForUpdate()).ok());
        QVERIFY(!controller.installFailure());
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdaterController)
#include "tst_self_updater_controller.moc"
