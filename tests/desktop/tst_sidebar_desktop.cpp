// The conversation sidebar and the settings dialog of the real program on
// an X display, driven as a keyboard and screen-reader user drives them
// (tests/desktop/sidebar_accessibility.py): entries opened through their
// default action and with the keyboard, the open one read as selected,
// Delete; a title from the service that is HTML shows as written in the
// entry's tooltip and does not bring the program down; and Escape with the
// settings open closes them even when the chat window has the keyboard,
// and never quits.

#include "support/desktop_program.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using json = nlohmann::ordered_json;

using desktop::failureReport;
using desktop::run;
using desktop::runScript;

namespace {

const QString script = QStringLiteral("sidebar_accessibility.py");

} // namespace

class TestSidebarDesktop : public QObject
{
    Q_OBJECT

private:
    desktop::DevhostDesktop _desktop;
    DevhostProcess &_devhost = _desktop.devhost();

    // Asks the program for its "New Chat" entry through the accessibility
    // tree after the steps: an answer comes only from a program that has
    // handled what the steps did and runs on.
    void _verifyStillAnswers(ProgramRun &program, const QString &steps)
    {
        int exitCode = -1;
        const QString answer = runScript(
            QStringLiteral("showing_accessibility.py"),
            {QString::number(program.pid()), QStringLiteral("shown"), QStringLiteral("New Chat")}, &exitCode, 60000);
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps + answer)));
        QVERIFY2(program.isRunning(), qPrintable(failureReport(program, steps + answer)));
    }

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
    }

    void cleanupTestCase() { _desktop.stop(); }

    // Signed out, two conversations: each entry opens through its default
    // action and the selected state follows; Tab reaches "New Chat", the
    // arrows move without opening, Enter and Space open, Delete deletes;
    // each delete button is there by name.
    void sidebarWithoutAMouse()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps = runScript(script,
                                  {QStringLiteral("walk"), QString::number(program.pid())}, &exitCode, 240000);
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps)));
        QVERIFY(program.isRunning());
        qInfo().noquote() << steps;
        program.kill();
    }

    // The service names the conversation with HTML that names an endless
    // file as a picture. Hovering the entry shows the title as written; the
    // program keeps running. (Its address space is limited, so a program
    // that did read the file would fail fast instead of taking the
    // machine's memory.)
    void serviceTitleShowsAsWritten()
    {
        const QString title = QStringLiteral(R"(<img src="/dev/zero"> <b>Magnets</b> &amp; more)");
        _devhost.reset();
        _devhost.addRule(json{{"path", "/api/namechat"},
                              {"status", 200},
                              {"json", {{"markdown", title.toStdString()}}},
                              {"times", -1}});

        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(_desktop.signInAhead(program));

        QVERIFY(program.start());
        int exitCode = -1;
        run(QStringLiteral("prlimit"), {QStringLiteral("--pid"), QString::number(program.pid()), QStringLiteral("--as=4000000000")},
            &exitCode);
        QCOMPARE(exitCode, 0);

        const QString steps =
            runScript(script, {QStringLiteral("tooltip"), QString::number(program.pid()), title},
                &exitCode, 180000);
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps)));
        QVERIFY(_devhost.requestsFor("/api/namechat").size() >= 1);
        const QString shown = steps.section(QStringLiteral("TOOLTIP:"), 1).trimmed();
        QCOMPARE(shown, title);
        _verifyStillAnswers(program, steps);
        program.kill();
    }

    // With the settings open, the chat window gets the keyboard (Alt+Tab,
    // a click on its title bar) and Escape is pressed: the settings close,
    // the program keeps running.
    void escapeWithTheSettingsOpenNeverQuits()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps =
            runScript(script, {QStringLiteral("settings-escape"), QString::number(program.pid())},
                &exitCode, 120000);
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps)));
        _verifyStillAnswers(program, steps);
        program.kill();
    }
};

QTEST_MAIN(TestSidebarDesktop)
#include "tst_sidebar_desktop.moc"
