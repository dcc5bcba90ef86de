// The real program on an X display with a window manager, in chat mode:
// Ctrl+Esc (a system-wide hotkey, pressed while another program has the
// focus) and Esc (while the program's window has the focus) end it with
// exit code 0, and nothing is left of its global hotkeys.

#include "support/desktop_session.h"
#include "support/program_run.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

namespace {

using desktop::run;

// The program's mapped top-level window, once there is one.
QString programWindow(qint64 pid)
{
    return run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                           QStringLiteral("--pid"), QString::number(pid), QStringLiteral("--name"),
                                           QStringLiteral("V\u0101rnu")})
        .section(QLatin1Char('\n'), 0, 0)
        .trimmed();
}

} // namespace

class TestQuitKeys : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void keyEndsTheProgram_data();
    void keyEndsTheProgram();
};

void TestQuitKeys::keyEndsTheProgram_data()
{
    QTest::addColumn<QString>("keys");
    QTest::addColumn<bool>("focusElsewhere");

    QTest::newRow("Ctrl+Esc while another window has the focus") << QStringLiteral("ctrl+Escape") << true;
    QTest::newRow("Esc in the program's window") << QStringLiteral("Escape") << false;
}

void TestQuitKeys::keyEndsTheProgram()
{
    QFETCH(QString, keys);
    QFETCH(bool, focusElsewhere);

    // Another program's window, to hold the focus.
    QProcess other;
    other.start(QStringLiteral("xev"), {QStringLiteral("-geometry"), QStringLiteral("300x200+0+0")});
    QVERIFY(other.waitForStarted());

    ProgramRun program;
    QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
    program.environment().remove(QStringLiteral("QT_QPA_PLATFORM"));
    program.setAsset(QStringLiteral(".env"), "VARNU_HOST=dev.example.test\n");
    program.setAsset(QStringLiteral(".env.release"), "VARNU_HOST=api.example.test\n");
    QVERIFY(program.start());
    QString window;
    QVERIFY(ProgramRun::waitUntil([&] { return !(window = programWindow(program.pid())).isEmpty(); }, 30000));
    // The main page registers its hotkeys as it starts, without a sign of
    // success: give it a moment.
    QTest::qWait(1000);

    const QString otherWindow =
        run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--onlyvisible"),
                                        QStringLiteral("--name"), QStringLiteral("Event Tester")});
    QVERIFY(!otherWindow.isEmpty());
    const QString focusTarget = focusElsewhere ? otherWindow.section(QLatin1Char('\n'), 0, 0).trimmed() : window;
    int exitCode = -1;
    run(QStringLiteral("xdotool"), {QStringLiteral("windowactivate"), QStringLiteral("--sync"), focusTarget}, &exitCode);
    QCOMPARE(exitCode, 0);
    QTRY_COMPARE(run(QStringLiteral("xdotool"), {QStringLiteral("getactivewindow")}).trimmed(), focusTarget);

    run(QStringLiteral("xdotool"), {QStringLiteral("key"), keys}, &exitCode);
    QCOMPARE(exitCode, 0);
    QVERIFY2(program.waitForFinished(20000), qPrintable(program.standardError()));
    QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(program.process().exitCode(), 0);
    // Both keys were the program's to have.
    const QStringList warnings =
        program.logLines().filter(QRegularExpression(QStringLiteral("hotkeys are not available|Hotkey ")));
    QVERIFY2(warnings.isEmpty(), qPrintable(warnings.join(u'\n')));

    other.kill();
    other.waitForFinished();
}

QTEST_MAIN(TestQuitKeys)
#include "tst_quit_keys.moc"
