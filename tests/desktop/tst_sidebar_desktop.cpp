// The conversation sidebar and the settings dialog of the real program on
// an X display, driven as a keyboard and screen-reader user drives them
// (tests/desktop/sidebar_accessibility.py): entries opened through their
// default action and with the keyboard, the open one read as selected,
// Delete; a title from the service that is HTML shows as written in the
// entry's tooltip and does not bring the program down; and Escape with the
// settings open closes them even when the chat window has the keyboard,
// and never quits.

#include "integration/devhost_process.h"
#include "support/desktop_session.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using json = nlohmann::ordered_json;

using desktop::run;

namespace {

const QString script = QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/sidebar_accessibility.py");

// A deployment pointed at devhost, with the accessibility bridge on.
void prepare(ProgramRun &program, DevhostProcess &devhost)
{
    const QByteArray env = "VARNU_HOST=" + devhost.host().toUtf8() + "\n";
    program.setAsset(QStringLiteral(".env"), env);
    program.setAsset(QStringLiteral(".env.release"), env);
    program.environment().insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), devhost.caPath());
    program.environment().insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
}

QString failure(ProgramRun &program, const QString &steps)
{
    return steps + QStringLiteral("\n--- log:\n") + program.logLines().join(u'\n') + QStringLiteral("\n--- stderr:\n")
        + program.standardError();
}

} // namespace

class TestSidebarDesktop : public QObject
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

    void cleanupTestCase() { _helpers.stop(); }

    // Signed out, two conversations: each entry opens through its default
    // action and the selected state follows; Tab reaches "New Chat", the
    // arrows move without opening, Enter and Space open, Delete deletes;
    // each delete button is there by name.
    void sidebarWithoutAMouse()
    {
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        prepare(program, _devhost);
        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps = run(QStringLiteral("/usr/bin/python3"),
                                  {script, QStringLiteral("walk"), QString::number(program.pid())}, &exitCode, 240000);
        QVERIFY2(exitCode == 0, qPrintable(failure(program, steps)));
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

        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        prepare(program, _devhost);
        // Signed in: tokens in the keyring, the identity in the preferences.
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(desktop::storeInKeyring(QStringLiteral("id_token"), idToken));
        QVERIFY(desktop::storeInKeyring(QStringLiteral("refresh_token"), refreshToken));
        const QString preferences =
            program.environment().value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/Varnu/varnu.conf");
        QVERIFY(QDir().mkpath(QFileInfo(preferences).absolutePath()));
        QFile prefs(preferences);
        QVERIFY(prefs.open(QIODevice::WriteOnly));
        prefs.write("[General]\nid_provider=devhost\nemail=ada@example.com\nname=Ada Lovelace\n");
        prefs.close();

        QVERIFY(program.start());
        int exitCode = -1;
        run(QStringLiteral("prlimit"), {QStringLiteral("--pid"), QString::number(program.pid()), QStringLiteral("--as=4000000000")},
            &exitCode);
        QCOMPARE(exitCode, 0);

        const QString steps =
            run(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("tooltip"), QString::number(program.pid()), title},
                &exitCode, 180000);
        QVERIFY2(exitCode == 0, qPrintable(failure(program, steps)));
        QVERIFY(_devhost.requestsFor("/api/namechat").size() >= 1);
        const QString shown = steps.section(QStringLiteral("TOOLTIP:"), 1).trimmed();
        QCOMPARE(shown, title);
        QTest::qWait(1000);
        QVERIFY2(program.isRunning(), qPrintable(failure(program, steps)));
        program.kill();
    }

    // With the settings open, the chat window gets the keyboard (Alt+Tab,
    // a click on its title bar) and Escape is pressed: the settings close,
    // the program keeps running.
    void escapeWithTheSettingsOpenNeverQuits()
    {
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        prepare(program, _devhost);
        QVERIFY(program.start());
        int exitCode = -1;
        const QString steps =
            run(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("settings-escape"), QString::number(program.pid())},
                &exitCode, 120000);
        QVERIFY2(exitCode == 0, qPrintable(failure(program, steps)));
        QTest::qWait(1000);
        QVERIFY2(program.isRunning(), qPrintable(failure(program, steps)));
        program.kill();
    }
};

QTEST_MAIN(TestSidebarDesktop)
#include "tst_sidebar_desktop.moc"
