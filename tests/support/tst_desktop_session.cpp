// The desktop helpers' command runner: a command that cannot be started
// fails the test with its name instead of answering "nothing printed".

#include "support/desktop_session.h"

#include <QtTest>

class TestDesktopSession : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void missingCommandFailsTheTestNamingIt()
    {
        const QString program = QStringLiteral("varnu-no-such-command");
        int exitCode = 0;
        QEXPECT_FAIL("", "the runner fails the test when the command cannot start", Continue);
        const QString output = desktop::run(program, {QStringLiteral("q")}, &exitCode);
        QVERIFY2(output.contains(program), qPrintable(output));
        QCOMPARE(exitCode, -1);
    }

    void commandOutputAndExitCode()
    {
        int exitCode = -1;
        QCOMPARE(desktop::run(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("cat; exit 3")},
                              &exitCode, 20000, "typed in"),
                 QStringLiteral("typed in"));
        QCOMPARE(exitCode, 3);
    }
};

QTEST_GUILESS_MAIN(TestDesktopSession)
#include "tst_desktop_session.moc"
