// The real program against the real service host (tst_service_walk.py):
// varnu-service on an empty state folder, the stand-in model server behind
// it, headless Chromium filling in the service's sign-in page. The walk
// runs once; each row below is one of its steps, which passes when the walk
// reported that step ok.

#include "desktop/walk_script.h"
#include "support/desktop_session.h"

#include <QRegularExpression>
#include <QtTest>

class TestServiceWalkDesktop : public QObject
{
    Q_OBJECT

private:
    desktop::SessionHelpers _helpers;
    QString _output;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(_helpers.ensure());

        const WalkScriptRun walk = runWalkScript(QStringLiteral("tst_service_walk.py"), 540000);
        _output = walk.output;
        QVERIFY(walk.started);
        QVERIFY2(walk.finished, "the walk did not finish in time");
    }

    void cleanupTestCase() { _helpers.stop(); }

    void step_data()
    {
        QTest::addColumn<QString>("name");
        for (const char *name : {"start", "first account on the page", "a question answered by the model", "the title",
                                 "Magic 8 Ball", "overlay analysis", "sign out", "service restart keeps the account",
                                 "expired token refreshed", "model server down"}) {
            QTest::newRow(name) << QString::fromLatin1(name);
        }
    }

    void step()
    {
        QFETCH(QString, name);
        const QRegularExpression line(QStringLiteral("^STEP \\d+ %1: (.*)$").arg(QRegularExpression::escape(name)),
                                      QRegularExpression::MultilineOption);
        const QRegularExpressionMatch reported = line.match(_output);
        QVERIFY2(reported.hasMatch(), qPrintable(QStringLiteral("the walk never reached this step")));
        QVERIFY2(reported.captured(1).startsWith(QStringLiteral("ok (")), qPrintable(reported.captured(1)));
    }
};

QTEST_MAIN(TestServiceWalkDesktop)
#include "tst_service_walk_desktop.moc"
