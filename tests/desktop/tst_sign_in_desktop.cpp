// Browser sign-in end to end: the real program on an X display, devhost
// as the service, headless Chromium as the system browser (through
// xdg-open and BROWSER), the real keyring, and the header checked through
// the accessibility tree (tests/desktop/header_accessibility.py), including
// the prediction's notice.

#include "integration/devhost_process.h"
#include "support/desktop_session.h"
#include "support/program_run.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using json = nlohmann::ordered_json;

using namespace desktop;

class TestSignInDesktop : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    QProcess _accessibilityBus;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(ensureAccessibilityBus(_accessibilityBus));
        _devhost.start(_root.filePath(QStringLiteral("devhost-state")));
        _devhost.control({{"autoApproveSignIn", true},
                          {"user", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"idProvider", "devhost"}}}});
        _devhost.addRule({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", "Outlook good."}}}});
    }

    void cleanupTestCase()
    {
        _accessibilityBus.terminate();
        _accessibilityBus.waitForFinished(2000);
    }

    void signInThroughTheBrowser()
    {
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        const QByteArray env = "VARNU_HOST=" + _devhost.host().toUtf8() + "\n";
        program.setAsset(QStringLiteral(".env"), env);
        program.setAsset(QStringLiteral(".env.release"), env);
        // No desktop file may claim https: xdg-open then uses BROWSER.
        const QString noHandlers = _root.filePath(QStringLiteral("no-desktop-files"));
        QDir().mkpath(noHandlers);
        const QString browserPids = _root.filePath(QStringLiteral("browser.pids"));
        QProcessEnvironment &environment = program.environment();
        environment.insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), _devhost.caPath());
        environment.insert(QStringLiteral("BROWSER"), QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/headless-chromium.sh"));
        environment.insert(QStringLiteral("VARNU_TEST_BROWSER_PIDS"), browserPids);
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), noHandlers);
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        QVERIFY(program.start());

        int exitCode = -1;
        const QString steps = run(QStringLiteral("/usr/bin/python3"),
                                  {QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/header_accessibility.py"),
                                   QString::number(program.pid()), QStringLiteral("Outlook good.")},
                                  &exitCode, 180000);

        // Whatever happened, no browser outlives the test.
        QFile pids(browserPids);
        if (pids.open(QIODevice::ReadOnly)) {
            for (const QByteArray &pid : pids.readAll().split('\n')) {
                if (pid.toInt() > 0) {
                    ::kill(pid.toInt(), SIGTERM);
                }
            }
        }

        qInfo().noquote() << steps;
        const QStringList log = program.logLines();
        QVERIFY2(exitCode == 0, qPrintable(steps + QStringLiteral("\n--- log:\n") + log.join(u'\n') +
                                           QStringLiteral("\n--- stderr:\n") + program.standardError()));
        QVERIFY2(steps.contains(QStringLiteral("signed out: raised buttons disabled")), qPrintable(steps));
        QVERIFY2(steps.contains(QStringLiteral("avatar: AL\n")), qPrintable(steps));
        QVERIFY2(steps.contains(QStringLiteral("notice: Outlook good.\n")), qPrintable(steps));

        // Both tokens are in the real keyring, as devhost issued them.
        QStringList issued;
        for (const json &token : _devhost.issuedTokens()) {
            issued << QString::fromStdString(token.get<std::string>());
        }
        const QString idToken = keyringValue(QStringLiteral("id_token"));
        const QString refreshToken = keyringValue(QStringLiteral("refresh_token"));
        QVERIFY2(!idToken.isEmpty() && !refreshToken.isEmpty(), qPrintable(idToken + u'|' + refreshToken));
        QVERIFY(issued.contains(idToken));
        QVERIFY(issued.contains(refreshToken));

        // The sign-in ran to its end, and the listener is closed.
        QVERIFY(QTest::qWaitFor([&] { return program.logLines().join(u'\n').contains(QStringLiteral("Done with callGetUserInfo()")); }, 10000));
        const QString wholeLog = program.logLines().join(u'\n');
        QVERIFY(wholeLog.contains(QStringLiteral("Closed the ephemeral server")));
        const auto listening = QRegularExpression(QStringLiteral("Listening on http://localhost:(\\d+)")).match(wholeLog);
        QVERIFY(listening.hasMatch());
        QTcpSocket late;
        late.connectToHost(QStringLiteral("127.0.0.1"), listening.captured(1).toUShort());
        QVERIFY(QTest::qWaitFor([&] { return late.state() == QAbstractSocket::UnconnectedState; }, 5000));
        QCOMPARE(late.error(), QAbstractSocket::ConnectionRefusedError);

        // No token value in the log or on the console.
        const QString console = program.standardOutput() + program.standardError();
        for (const QString &token : issued) {
            QVERIFY(!wholeLog.contains(token));
            QVERIFY(!console.contains(token));
        }
        program.kill();
    }
};

QTEST_MAIN(TestSignInDesktop)
#include "tst_sign_in_desktop.moc"
