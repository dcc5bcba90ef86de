// The launcher that installs a downloaded installer: it is run only when
// its SHA-256 is the catalog's, with the arguments of an update, and the
// program is then asked to quit; any other installer is removed unrun and
// the request fails with the reason.

#include "support/updater_test_support.h"

#include "app/models/installer_folders.h"
#include "app/models/self_updater.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include <QCoreApplication>
#include <QRandomGenerator>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

namespace {

struct Started
{
    QString program;
    QStringList arguments;
};

} // namespace

class TestSelfUpdater : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    LogTail _log;
    QString _folder;
    QString _installer;
    QString _record;

    // The SHA-256 of the installer's contents, "MZ installer" (sha256sum).
    static QString expectedDigest() { return QStringLiteral("9bddb44627973bc5a5e0b20bf4a44cf2449f8b6ca1e8dfee0525b528ad80e020"); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
    }

    void init()
    {
        // A download folder as the controller leaves it: the installer and
        // the record of the complete download.
        _folder = QDir(_root.path()).filePath(InstallerFolders::prefix + QString::number(QRandomGenerator::global()->generate()));
        QVERIFY(QDir().mkpath(_folder));
        _installer = QDir(_folder).filePath(QStringLiteral("varnu-setup-1.4.0.exe"));
        QFile file(_installer);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write("MZ installer"), qint64(12));
        file.close();
        InstallerFolders::recordComplete(_folder, InstallerFolders::installerOf(42, QStringLiteral("1.4.0"), QStringLiteral("https://h/x"), QStringLiteral("varnu-setup-1.4.0.exe")), 12);
        _record = QDir(_folder).filePath(InstallerFolders::recordName);
        QVERIFY(QFile::exists(_record));
        _log.mark();
    }

    void theDigestOfAFile()
    {
        QCOMPARE(sha256OfFile(_installer), expectedDigest());
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, sha256OfFile(QDir(_folder).filePath(QStringLiteral("missing.exe"))));
    }

    // What the catalog gives decides whether the installer runs.
    void onlyAMatchingInstallerRuns_data()
    {
        QTest::addColumn<QVariant>("sha256");     // invalid: the catalog gives none
        QTest::addColumn<QString>("refusal");     // empty: it runs
        QTest::addColumn<QString>("logged");      // part of the launcher's log line

        QTest::newRow("matching") << QVariant(expectedDigest()) << QString() << QStringLiteral("started ");
        QTest::newRow("matching, upper case") << QVariant(expectedDigest().toUpper()) << QString() << QStringLiteral("started ");
        QTest::newRow("no SHA-256 in the catalog") << QVariant()
            << QStringLiteral("the catalog gives no SHA-256 for this build, so the download was removed.")
            << QStringLiteral("the catalog gives no SHA-256 for this build; removed ");
        QTest::newRow("another file's SHA-256") << QVariant(QStringLiteral("7747191848ab05ce353144fa6e2636705f92483446a0e40ea0c348a593c092d6"))
            << QStringLiteral("the download does not match the catalog's SHA-256, so it was removed.")
            << QStringLiteral("the download's SHA-256 %1 is not the catalog's ").arg(expectedDigest());
        QTest::newRow("one digit short") << QVariant(expectedDigest().left(63))
            << QStringLiteral("the catalog's SHA-256 for this build is malformed, so the download was removed.")
            << QStringLiteral("is not 64 hexadecimal digits");
        QTest::newRow("not hexadecimal") << QVariant(QString(64, QLatin1Char('g')))
            << QStringLiteral("the catalog's SHA-256 for this build is malformed, so the download was removed.")
            << QStringLiteral("is not 64 hexadecimal digits");
        QTest::newRow("empty") << QVariant(QString())
            << QStringLiteral("the catalog's SHA-256 for this build is malformed, so the download was removed.")
            << QStringLiteral("is not 64 hexadecimal digits");
    }

    void onlyAMatchingInstallerRuns()
    {
        QFETCH(QVariant, sha256);
        QFETCH(QString, refusal);
        QFETCH(QString, logged);

        QList<Started> started;
        int quits = 0;
        InstallingSelfUpdater launcher(
            [&started](const QString &program, const QStringList &arguments) {
                started.append({program, arguments});
                return true;
            },
            [&quits] { ++quits; });
        const std::optional<QString> given = sha256.isValid() ? std::optional<QString>(sha256.toString()) : std::nullopt;
        const auto outcome = runTask(launcher.installAndRestart(_installer, given));

        const QString log = _log.text();
        QVERIFY2(log.contains(logged), qPrintable(log));
        if (refusal.isEmpty()) {
            QVERIFY(outcome.ok());
            QCOMPARE(started.size(), 1);
            QCOMPARE(started.first().program, _installer);
            QCOMPARE(started.first().arguments,
                     QStringList({QStringLiteral("/S"), QStringLiteral("/UPDATE=%1").arg(QCoreApplication::applicationPid())}));
            QCOMPARE(quits, 1);
            QVERIFY(QFile::exists(_installer));
            QVERIFY(QFile::exists(_record));
        } else {
            QCOMPARE(outcome.error.value_or(QString()), refusal);
            QVERIFY(started.isEmpty());
            QCOMPARE(quits, 0);
            QVERIFY(!QFile::exists(_installer));
            QVERIFY(!QFile::exists(_record));
            QVERIFY(log.contains(updaterError(QStringLiteral("SelfUpdater:installAndRestart(): "))));
        }
    }

    // An installer that does not start leaves the program running.
    void anInstallerThatDoesNotStartFails()
    {
        int quits = 0;
        InstallingSelfUpdater launcher([](const QString &, const QStringList &) { return false; }, [&quits] { ++quits; });
        const auto outcome = runTask(launcher.installAndRestart(_installer, expectedDigest()));
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("could not start %1").arg(QDir::toNativeSeparators(_installer)));
        QCOMPARE(quits, 0);
        QVERIFY(QFile::exists(_installer));
    }
};

QTEST_GUILESS_MAIN(TestSelfUpdater)
#include "tst_self_updater.moc"
