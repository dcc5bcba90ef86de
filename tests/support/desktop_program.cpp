#include "support/desktop_program.h"

#include <cstdio>

#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <csignal>
#endif

namespace desktop {

QString runScript(const QString &script, const QStringList &arguments, int *exitCode, int timeout)
{
    return run(QStringLiteral("/usr/bin/python3"),
               QStringList{QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/") + script} + arguments, exitCode, timeout);
}

QString failureReport(ProgramRun &program, const QString &steps)
{
    const QString report = QStringLiteral("--- steps:\n") + steps + QStringLiteral("\n--- log:\n")
        + program.logLines().join(u'\n') + QStringLiteral("\n--- stderr:\n") + program.standardError()
        + QStringLiteral("\n--- end of the report\n");
    std::fputs(report.toLocal8Bit().constData(), stderr);
    std::fflush(stderr);
    return steps + QStringLiteral("\n(the run's log and standard error are printed whole above)");
}

DevhostDesktop::~DevhostDesktop()
{
    stop();
}

QString DevhostDesktop::start()
{
    if (!qEnvironmentVariableIsSet("DISPLAY")) {
        return QStringLiteral("no X display (DISPLAY is not set)");
    }
    if (!_root.isValid()) {
        return QStringLiteral("no temporary folder: ") + _root.errorString();
    }
    if (!_helpers.ensure()) {
        return QStringLiteral("no accessibility bus or window manager");
    }
    try {
        _devhost.start(path(QStringLiteral("devhost-state")));
    } catch (const std::exception &error) {
        return QString::fromUtf8(error.what());
    }
    return {};
}

void DevhostDesktop::stop()
{
    stopBrowsers();
    _devhost.stop();
    _helpers.stop();
}

void DevhostDesktop::approveSignIns()
{
    _devhost.control({{"autoApproveSignIn", true},
                      {"user", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"idProvider", "devhost"}}}});
}

std::unique_ptr<ProgramRun> DevhostDesktop::program()
{
    auto program = std::make_unique<ProgramRun>();
    const QByteArray env = "VARNU_HOST=" + _devhost.host().toUtf8() + "\n";
    program->setAsset(QStringLiteral(".env"), env);
    program->setAsset(QStringLiteral(".env.release"), env);
    QProcessEnvironment &environment = program->environment();
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    environment.insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), _devhost.caPath());
    environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
    return program;
}

QString DevhostDesktop::preferenceFile(ProgramRun &program)
{
    return program.environment().value(QStringLiteral("XDG_CONFIG_HOME")) + QStringLiteral("/Varnu/varnu.conf");
}

bool DevhostDesktop::signInAhead(ProgramRun &program)
{
    const auto [idToken, refreshToken] = _devhost.issueTokens();
    if (!storeInKeyring(QStringLiteral("id_token"), idToken)
        || !storeInKeyring(QStringLiteral("refresh_token"), refreshToken)) {
        return false;
    }
    const QString preferences = preferenceFile(program);
    QFile file(preferences);
    return QDir().mkpath(QFileInfo(preferences).absolutePath()) && file.open(QIODevice::WriteOnly)
        && file.write("[General]\nid_provider=devhost\nemail=ada@example.com\nname=Ada Lovelace\n") > 0;
}

void DevhostDesktop::useHeadlessBrowser(ProgramRun &program)
{
    const QString noHandlers = path(QStringLiteral("no-desktop-files"));
    QDir().mkpath(noHandlers);
    QProcessEnvironment &environment = program.environment();
    environment.insert(QStringLiteral("BROWSER"),
                       QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/headless-chromium.sh"));
    environment.insert(QStringLiteral("VARNU_TEST_BROWSER_PIDS"), path(QStringLiteral("browser.pids")));
    environment.insert(QStringLiteral("XDG_DATA_DIRS"), noHandlers);
    environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
}

void DevhostDesktop::stopBrowsers()
{
    QFile pids(path(QStringLiteral("browser.pids")));
    if (pids.open(QIODevice::ReadOnly)) {
        for (const QByteArray &browser : pids.readAll().split('\n')) {
#ifdef Q_OS_UNIX
            if (browser.toInt() > 0) {
                ::kill(browser.toInt(), SIGTERM);
            }
#endif
        }
        pids.close();
        pids.remove();
    }
}

} // namespace desktop
