// Browser sign-in end to end: the real program on an X display, devhost
// as the service, headless Chromium as the system browser (through
// xdg-open and BROWSER), the real keyring, and the header checked through
// the accessibility tree (tests/desktop/header_accessibility.py), including
// the prediction's notice.

#include "support/desktop_program.h"

#include <QRegularExpression>
#include <QTcpSocket>
#include <QtTest>


using json = nlohmann::ordered_json;

using namespace desktop;

class TestSignInDesktop : public QObject
{
    Q_OBJECT

private:
    DevhostDesktop _desktop;
    DevhostProcess &_devhost = _desktop.devhost();

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        _desktop.approveSignIns();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", "Outlook good."}}}});
    }

    void cleanupTestCase() { _desktop.stop(); }

    void signInThroughTheBrowser()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        _desktop.useHeadlessBrowser(program);
        QVERIFY(program.start());

        int exitCode = -1;
        const QString steps = runScript(QStringLiteral("header_accessibility.py"),
                                        {QString::number(program.pid()), QStringLiteral("Outlook good.")}, &exitCode,
                                        180000);
        // Whatever happened, no browser outlives the test.
        _desktop.stopBrowsers();

        qInfo().noquote() << steps;
        QVERIFY2(exitCode == 0, qPrintable(failureReport(program, steps)));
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
