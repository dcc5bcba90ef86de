// The overlay in the real program on an X display with a window manager:
// a signed-in user (tokens in the real keyring, identity in the preference
// file) enters overlay mode through the accessibility tree and reads the
// start screen's help card and the hint there. devhost stands in for the
// service.

#include "integration/devhost_process.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

QString run(const QString &program, const QStringList &arguments, int *exitCode = nullptr, int timeout = 60000,
            const QByteArray &input = {})
{
    QProcess process;
    process.start(program, arguments);
    if (!input.isEmpty()) {
        process.write(input);
        process.closeWriteChannel();
    }
    // Waits with the event loop running: the program under test may be
    // asked about this process's windows.
    if (!QTest::qWaitFor([&] { return process.state() == QProcess::NotRunning; }, timeout)) {
        process.kill();
        process.waitForFinished(2000);
        return QStringLiteral("<%1 did not finish>\n").arg(program) + QString::fromUtf8(process.readAll());
    }
    if (exitCode) {
        *exitCode = process.exitCode();
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// xprop prints "NAME(TYPE) = ..." or "NAME(WINDOW): window id # ..." for a
// property that is set.
bool rootHas(const char *property)
{
    const QString answer = run(QStringLiteral("xprop"), {QStringLiteral("-root"), QString::fromLatin1(property)});
    return answer.contains(u'=') || answer.contains(u'#');
}

// Starts what the desktop session lacks: the accessibility bus, a window
// manager (bare Xvfb has none, so nothing would gain or lose the focus).
bool ensureRunning(QProcess &process, const char *rootProperty, const QString &program, const QStringList &arguments)
{
    if (rootHas(rootProperty)) {
        return true;
    }
    process.start(program, arguments);
    return process.waitForStarted(5000) && QTest::qWaitFor([&] { return rootHas(rootProperty); }, 10000);
}

} // namespace

class TestOverlayProgramDesktop : public QObject
{
    Q_OBJECT

    QTemporaryDir _root;
    DevhostProcess _devhost;
    QProcess _accessibilityBus;
    QProcess _windowManager;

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
        QVERIFY(ensureRunning(_accessibilityBus, "AT_SPI_BUS", QStringLiteral("/usr/libexec/at-spi-bus-launcher"),
                              {QStringLiteral("--launch-immediately")}));
        QVERIFY(ensureRunning(_windowManager, "_NET_SUPPORTING_WM_CHECK", QStringLiteral("openbox"), {}));
        _devhost.start(_root.filePath(QStringLiteral("devhost-state")));
    }

    void cleanupTestCase()
    {
        for (QProcess *process : {&_windowManager, &_accessibilityBus}) {
            if (process->state() != QProcess::NotRunning) {
                process->terminate();
                process->waitForFinished(2000);
            }
        }
    }

    void enterOverlayShowsTheStartScreen()
    {
        // Signed in: tokens devhost issued in the keyring, the identity in
        // the preference file of the run's own configuration folder.
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        for (const auto &[key, token] : {std::pair(QStringLiteral("id_token"), idToken),
                                         std::pair(QStringLiteral("refresh_token"), refreshToken)}) {
            int exitCode = -1;
            const QString output = run(QStringLiteral("secret-tool"),
                                       {QStringLiteral("store"), QStringLiteral("--label=varnu ") + key,
                                        QStringLiteral("user"), key, QStringLiteral("server"), QStringLiteral("varnu"),
                                        QStringLiteral("type"), QStringLiteral("plaintext")},
                                       &exitCode, 20000, token.toUtf8());
            QVERIFY2(exitCode == 0, qPrintable(output));
        }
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
