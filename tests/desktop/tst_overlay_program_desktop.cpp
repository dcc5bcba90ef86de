// The overlay in the real program on an X display with a window manager:
// a signed-in user (tokens in the real keyring, identity in the preference
// file) enters overlay mode through the accessibility tree and reads the
// start screen's help card and the hint there. On Linux nothing keeps a
// window out of screen capture, and the hint and the log say so. devhost
// stands in for the service.

#include "support/desktop_program.h"

#include <QtTest>

class TestOverlayProgramDesktop : public QObject
{
    Q_OBJECT

    desktop::DevhostDesktop _desktop;

    static QString step(qint64 pid, const QString &name)
    {
        int exitCode = -1;
        const QString output =
            desktop::runScript(QStringLiteral("overlay_accessibility.py"), {QString::number(pid), name}, &exitCode);
        return exitCode == 0 ? output : QStringLiteral("FAILED ") + output;
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { _desktop.stop(); }

    void enterOverlayShowsTheStartScreen()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(_desktop.signInAhead(program));

        QVERIFY(program.start());
        const qint64 pid = program.pid();
        const QString steps = step(pid, QStringLiteral("enter"));
        QVERIFY2(!steps.contains(QLatin1String("FAILED")), qPrintable(desktop::failureReport(program, steps)));

        const QString visible = QStringLiteral("Visible to screen capture and sharing on this system");
        QVERIFY2(steps.contains(QStringLiteral("HINT: Ctrl+Esc to exit overlay\nHINT: ") + visible + u'\n'),
                 qPrintable(desktop::failureReport(program, steps)));
        QVERIFY2(!steps.contains(QStringLiteral("Hidden from screen capture")), qPrintable(steps));

        QString log;
        QTRY_VERIFY2((log = program.logLines().join(u'\n')).contains(QStringLiteral("Overlay: ") + visible),
                     qPrintable(log));
        QCOMPARE(log.count(QStringLiteral("Overlay: ")), 1);
        QVERIFY2(!log.contains(QStringLiteral("ERROR: _takeScreenshot")), qPrintable(log));
        program.kill();
    }
};

QTEST_MAIN(TestOverlayProgramDesktop)
#include "tst_overlay_program_desktop.moc"
