// The overlay in the real program on an X display with a window manager:
// a signed-in user (tokens in the real keyring, identity in the preference
// file) enters overlay mode through the accessibility tree and reads the
// start screen's help card and the hint there. devhost stands in for the
// service.

#include "integration/devhost_process.h"
#include "support/desktop_session.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

using desktop::run;

} // namespace

class TestOverlayProgramDesktop : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    DevhostProcess _devhost;
    desktop::SessionHelpers _session;

    QString step(qint64 pid, const QString &name)
    {
        int exitCode = -1;
        const QString output = run(QStringLiteral("/usr/bin/python3"),
                                   {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/overlay_accessibility.py"),
                                    QString::number(pid), name},
                                   &exitCode);
        return exitCode == 0 ? output : QStringLiteral("FAILED ") + output;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(_session.ensure());
        _devhost.start(_root.filePath(QStringLiteral("devhost-state")));
    }

    void cleanupTestCase() { _session.stop(); }


    void enterOverlayShowsTheStartScreen()
    {
        // Signed in: tokens devhost issued in the keyring, the identity in
        // the preference file of the run's own configuration folder.
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(desktop::storeInKeyring(QStringLiteral("id_token"), idToken));
        QVERIFY(desktop::storeInKeyring(QStringLiteral("refresh_token"), refreshToken));
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        {
            QSettings settings(program.root() + QStringLiteral("/config/Varnu/varnu.conf"), QSettings::IniFormat);
            settings.setValue(QStringLiteral("id_provider"), QStringLiteral("devhost"));
            settings.setValue(QStringLiteral("email"), QStringLiteral("ada@example.com"));
            settings.setValue(QStringLiteral("name"), QStringLiteral("Ada Lovelace"));
        }
        const QByteArray env = "VARNU_HOST=" + _devhost.host().toUtf8() + "\n";
        program.setAsset(QStringLiteral(".env"), env);
        program.setAsset(QStringLiteral(".env.release"), env);
        program.environment().insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), _devhost.caPath());
        program.environment().insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));

        QVERIFY(program.start());
        const qint64 pid = program.pid();
        const auto failure = [&](const QString &steps) {
            return qPrintable(steps + QStringLiteral("\n--- log:\n") + program.logLines().join(u'\n') +
                              QStringLiteral("\n--- stderr:\n") + program.standardError());
        };

        QString steps = step(pid, QStringLiteral("enter"));
        steps += step(pid, QStringLiteral("start-card"));
        steps += step(pid, QStringLiteral("hint"));
        QVERIFY2(!steps.contains(QLatin1String("FAILED")), failure(steps));

        const QString log = program.logLines().join(u'\n');
        QVERIFY2(!log.contains(QStringLiteral("ERROR: _takeScreenshot")), qPrintable(log));
        program.kill();
    }
};

QTEST_MAIN(TestOverlayProgramDesktop)
#include "tst_overlay_program_desktop.moc"
