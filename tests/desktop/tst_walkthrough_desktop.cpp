// The walk through the whole program as a user meets it (tst_walkthrough.py):
// start on a clean home folder, sign in through the browser, a question
// with its typed reply and title, the Magic 8 Ball, the settings dialog,
// overlay mode with its hotkeys, the update prompt, a restart that finds the
// conversation again, sign-out and Esc. Each step prints a "STEP" line; the
// test passes when every step is ok.

#include "support/desktop_session.h"

#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

class TestWalkthroughDesktop : public QObject
{
    Q_OBJECT

private:
    desktop::SessionHelpers _helpers;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(_helpers.ensure());
    }

    void cleanupTestCase()
    {
        _helpers.stop();
    }

    void walkThroughTheProgram()
    {
        QProcess walk;
        walk.setProcessChannelMode(QProcess::MergedChannels);
        walk.start(QStringLiteral("/usr/bin/python3"), {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/tst_walkthrough.py"),
                                                        QStringLiteral(VARNU_BINARY_DIR)});
        QVERIFY(walk.waitForStarted(10000));
        QByteArray printed;
        // The steps are shown as they finish.
        const bool finished = QTest::qWaitFor(
            [&] {
                walk.waitForReadyRead(100);
                const QByteArray more = walk.readAll();
                if (!more.isEmpty()) {
                    printed += more;
                    std::fputs(more.constData(), stdout);
                    std::fflush(stdout);
                }
                return walk.state() == QProcess::NotRunning;
            },
            270000);
        printed += walk.readAll();
        if (!finished) {
            walk.kill();
            walk.waitForFinished(5000);
        }
        QVERIFY2(finished, "the walkthrough did not finish in time");
        const QString output = QString::fromUtf8(printed);
        QVERIFY2(walk.exitStatus() == QProcess::NormalExit && walk.exitCode() == 0, qPrintable(output));
        QVERIFY2(!output.contains(QRegularExpression(QStringLiteral("^STEP \\d+ .*: FAILED"),
                                                     QRegularExpression::MultilineOption)),
                 qPrintable(output));
        QVERIFY2(output.contains(QRegularExpression(QStringLiteral("^STEP \\d+ quit with Esc: ok"),
                                                    QRegularExpression::MultilineOption)),
                 qPrintable(output));
    }
};

QTEST_MAIN(TestWalkthroughDesktop)
#include "tst_walkthrough_desktop.moc"
