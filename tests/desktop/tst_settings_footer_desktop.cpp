// The settings dialog and the footer's update prompt end to end: the real
// program on an X display signed in with tokens in the real keyring, devhost
// as the service and the update catalog, driven through the accessibility
// tree and the keyboard (tests/desktop/settings_accessibility.py).

#include "integration/devhost_process.h"
#include "support/desktop_session.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

using namespace desktop;

class TestSettingsFooterDesktop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    desktop::SessionHelpers _helpers;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(_helpers.ensure());
        _devhost.start(_root.filePath(QStringLiteral("devhost-state")));
    }

    void cleanupTestCase()
    {
        _helpers.stop();
    }

    void settingsAndUpdatePrompt()
    {
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        const QByteArray env = "VARNU_HOST=" + _devhost.host().toUtf8() + "\n";
        program.setAsset(QStringLiteral(".env"), env);
        program.setAsset(QStringLiteral(".env.release"), env);
        QProcessEnvironment &environment = program.environment();
        environment.insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), _devhost.caPath());
        // devhost's built-in catalog offers build 2, version 1.0.1: newer
        // than the default build of the program.
        environment.insert(QStringLiteral("VARNU_CATALOG_URL"),
                           QStringLiteral("https://%1/downloads/_versions.json").arg(_devhost.host()));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));

        // Signed in: tokens in the keyring, the identity in the preferences.
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(storeInKeyring(QStringLiteral("id_token"), idToken));
        QVERIFY(storeInKeyring(QStringLiteral("refresh_token"), refreshToken));
        const QString preferences = environment.value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/Varnu/varnu.conf");
        QVERIFY(QDir().mkpath(QFileInfo(preferences).absolutePath()));
        QFile prefs(preferences);
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write("[General]\nid_provider=devhost\nemail=ada@example.com\nname=Ada Lovelace\n");
        prefs.close();

        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps = run(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/settings_accessibility.py"),
                                   QString::number(program.pid()), preferences, QStringLiteral("1.0.1"),
                                   qEnvironmentVariable("VARNU_TEST_SCREENSHOTS")},
                                  &exitCode, 240000);
        ProgramRun::waitUntil([&] { return !program.announcedLogPath().isEmpty(); }, 5000);
        const QStringList log = program.logLines();
        QVERIFY2(exitCode == 0, qPrintable(steps + QStringLiteral("\n--- log:\n") + log.join(u'\n') +
                                           QStringLiteral("\n--- stderr:\n") + program.standardError()));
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
