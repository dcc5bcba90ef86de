// The walk through the whole program as a user meets it (tst_walkthrough.py):
// start on a clean home folder, sign in through the browser, a question
// with its typed reply and title, the Magic 8 Ball, the settings dialog,
// overlay mode with its hotkeys, the update prompt, a restart that finds the
// conversation again, sign-out and Esc. Each step prints a "STEP" line; the
// test passes when every step is ok.

#include "desktop/walk_script.h"
#include "support/desktop_session.h"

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
        const WalkScriptRun walk = runWalkScript(QStringLiteral("tst_walkthrough.py"), 270000);
        QVERIFY(walk.started);
        QVERIFY2(walk.finished, "the walkthrough did not finish in time");
        const QString &output = walk.output;
        QVERIFY2(walk.succeeded, qPrintable(output));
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
