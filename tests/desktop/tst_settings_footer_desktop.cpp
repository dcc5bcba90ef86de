// The settings dialog and the footer's update prompt end to end: the real
// program on an X display signed in with tokens in the real keyring, devhost
// as the service and the update catalog, driven through the accessibility
// tree and the keyboard (tests/desktop/settings_accessibility.py).

#include "support/desktop_program.h"

#include <QtTest>

using namespace desktop;

class TestSettingsFooterDesktop : public QObject
{
    Q_OBJECT

private:
    DevhostDesktop _desktop;

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { _desktop.stop(); }

    void settingsAndUpdatePrompt()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        // devhost's built-in catalog offers build 2, version 1.0.1: newer
        // than the default build of the program.
        program.environment().insert(QStringLiteral("VARNU_CATALOG_URL"),
                                     QStringLiteral("https://%1/downloads/_versions.json").arg(_desktop.devhost().host()));
        QVERIFY(_desktop.signInAhead(program));
        const QString preferences = DevhostDesktop::preferenceFile(program);

        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps = runScript(QStringLiteral("settings_accessibility.py"),
                                        {QString::number(program.pid()), preferences, QStringLiteral("1.0.1"),
                                         qEnvironmentVariable("VARNU_TEST_SCREENSHOTS")},
                                        &exitCode, 240000);
        ProgramRun::waitUntil([&] { return !program.announcedLogPath().isEmpty(); }, 5000);
        const QStringList log = program.logLines();
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps)));
        QVERIFY(program.isRunning());

        // Sign-out removed both tokens from the keyring.
        QCOMPARE(keyringValue(QStringLiteral("id_token")), QString());
        QCOMPARE(keyringValue(QStringLiteral("refresh_token")), QString());

        // The install request ran through the launcher, which has no
        // installation step, and the program kept running.
        const QString wholeLog = log.join(u'\n');
        QVERIFY2(wholeLog.contains(QStringLiteral("[self-updater]   download COMPLETE")), qPrintable(wholeLog));
        QVERIFY(wholeLog.contains(QStringLiteral("[self-updater] SelfUpdater:installAndRestart(): No implementation for this platform.")));
        QVERIFY(wholeLog.contains(QStringLiteral("[self-updater]   installing and restarting...")));
        QVERIFY(!wholeLog.contains(QStringLiteral("Install failed")));
        program.kill();
    }
};

QTEST_MAIN(TestSettingsFooterDesktop)
#include "tst_settings_footer_desktop.moc"
