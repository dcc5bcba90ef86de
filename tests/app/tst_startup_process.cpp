// The program's start-up as a whole, run as a real process offscreen: the
// exit paths of a bad environment, the start-up lines of the log in their
// order, and where and how the log file is written.

#include "support/hostile_http_server.h"
#include "support/program_run.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QSysInfo>
#include <QThread>
#include <QtTest>

#include <functional>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

const QString info = QStringLiteral("\U0001F4A1 ");
const QString error = QStringLiteral("\u26D4 ");
const QString readErrorLine = error + QStringLiteral("ERROR: Could not read the file \".env.release\": ");
const QString hostEmptyLine = error + QStringLiteral("ERROR: VARNU_HOST is empty.");
const QString displayLinePrefix = info + QStringLiteral("  {id: ");

const QByteArray devEnv = "VARNU_HOST=dev.example.test\n";
const QByteArray releaseEnv = "VARNU_HOST=api.example.test\n";
const QByteArray hostlessRelease = "OTHER=1\n";

// A deployment run offscreen with no session bus, so no secret service is
// within reach, and no X display to start one from.
std::unique_ptr<ProgramRun> offscreenRun(const QByteArray &env, const QByteArray &release,
                                         const QString &binary = ProgramRun::sourceBinary())
{
    auto run = std::make_unique<ProgramRun>(binary);
    QProcessEnvironment &environment = run->environment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    environment.remove(QStringLiteral("DISPLAY"));
    environment.remove(QStringLiteral("WAYLAND_DISPLAY"));
    run->setAsset(QStringLiteral(".env"), env);
    run->setAsset(QStringLiteral(".env.release"), release);
    return run;
}

// Starts the run with something planted (by `plant`, at the path it is
// given) under the log names of the coming ten seconds, and under the
// first `taken` names beside each (varnu-...-1.log and on); a run that
// starts in a second without one is killed and started again, three times
// at the most. Yields the planted name of the second the run started in,
// or nothing when planting failed or no run started in such a second.
QString startOverPlantedLogNames(ProgramRun &run, const std::function<bool(const QString &)> &plant, int taken = 0)
{
    const QDir tmp(run.temporaryFolder());
    static const QRegularExpression logName(QStringLiteral("^(.*varnu-\\d{8}-\\d{6})(-\\d+)?\\.log$"));
    for (int attempt = 0; attempt < 3; ++attempt) {
        const QDateTime now = QDateTime::currentDateTime();
        QStringList planted;
        for (int second = 0; second < 10; ++second) {
            const QString stem = tmp.filePath(QStringLiteral("varnu-")
                                              + now.addSecs(second).toString(QStringLiteral("yyyyMMdd-HHmmss")));
            for (int number = 0; number <= taken; ++number) {
                const QString path =
                    stem + (number == 0 ? QString() : QStringLiteral("-%1").arg(number)) + QStringLiteral(".log");
                QFile::remove(path);
                if (!plant(path)) {
                    return {};
                }
            }
            planted.append(stem + QStringLiteral(".log"));
        }
        if (!run.start()
            || !ProgramRun::waitUntil([&run] { return !run.announcedLogPath().isEmpty() || !run.isRunning(); },
                                      20000)) {
            return {};
        }
        const QRegularExpressionMatch announced = logName.match(run.announcedLogPath());
        const QString named = announced.captured(1) + QStringLiteral(".log");
        if (announced.hasMatch() && planted.contains(named)) {
            return named;
        }
        run.kill();
    }
    return {};
}

// What a failed check shows: how the run ended, its console and its log.
QByteArray describe(ProgramRun &run)
{
    QString text = QStringLiteral("running: %1").arg(run.isRunning() ? QStringLiteral("yes") : QStringLiteral("no"));
    if (!run.isRunning()) {
        text += QStringLiteral(", exit code %1").arg(run.process().exitCode());
    }
    text += QStringLiteral("\n--- stderr:\n") + run.standardError();
    // The end of the log says where the run stopped.
    const QStringList lines = run.logLines();
    text += QStringLiteral("--- log (last lines):\n") + lines.mid(qMax(0, lines.size() - 6)).join(QLatin1Char('\n'));
    return text.toUtf8();
}

bool hasLineStartingWith(const QStringList &lines, const QString &prefix, qsizetype from = 0)
{
    for (qsizetype i = from; i < lines.size(); ++i) {
        if (lines.at(i).startsWith(prefix)) {
            return true;
        }
    }
    return false;
}

// Waits until the log lists the displays (or the program has ended).
bool waitForDisplayList(ProgramRun &run)
{
    return ProgramRun::waitUntil(
        [&run] {
            const QStringList lines = run.logLines();
            const qsizetype list = lines.indexOf(info + QStringLiteral("displayList:"));
            return !run.isRunning() || (list >= 0 && hasLineStartingWith(lines, displayLinePrefix, list + 1));
        },
        30000);
}

// Runs a deployment that ends at once (no host) and returns its log path.
QString runFailingOnce(ProgramRun &run, const QStringList &arguments)
{
    if (!run.start(arguments) || !run.waitForFinished()) {
        return {};
    }
    return run.announcedLogPath();
}

qsizetype countOf(const QString &text, const QString &part)
{
    return text.count(part);
}

} // namespace

class TestStartupProcess : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void exitPaths_data();
    void exitPaths();
    void failedStepEndsTheRun_data();
    void failedStepEndsTheRun();
    void startupLinesInOrder();
    void noArgumentsNoArgumentLines();
    void logFileIsAnnouncedNamedAndPrivate();
    void runsInOneSecondShareOneLog();
    void plantedLogNameIsPassedOver_data();
    void plantedLogNameIsPassedOver();
    void unwritableLogIsReportedOnce();
    void endlessCatalogHeadIsCutShort();
};

void TestStartupProcess::initTestCase()
{
    QVERIFY2(QFile::exists(ProgramRun::sourceBinary()), qPrintable(ProgramRun::sourceBinary()));
}

void TestStartupProcess::exitPaths_data()
{
    QTest::addColumn<QByteArray>("env");     // null: the file is missing
    QTest::addColumn<QByteArray>("release"); // null: the file is missing
    // What the run comes to: the file it could not read, the empty host, or
    // the host it goes on with.
    QTest::addColumn<QString>("unreadable");
    QTest::addColumn<bool>("hostEmpty");
    QTest::addColumn<QString>("host");

    const QByteArray missing;
    const QByteArray empty("");
    QTest::newRow(".env missing") << missing << releaseEnv << ".env" << false << "";
    QTest::newRow(".env empty") << empty << releaseEnv << ".env" << false << "";
    QTest::newRow(".env.release missing") << devEnv << missing << ".env.release" << false << "";
    QTest::newRow(".env.release empty") << devEnv << empty << ".env.release" << false << "";
    QTest::newRow("host only in .env") << devEnv << hostlessRelease << "" << true << "";
    QTest::newRow("host empty") << devEnv << QByteArray("VARNU_HOST=\n") << "" << true << "";
    QTest::newRow("quoted host with a port and a comment")
        << devEnv << QByteArray("# release build\nVARNU_HOST=\"api.example.test:8443\" # staging\n") << "" << false
        << "api.example.test:8443";
    QTest::newRow("host twice, the first wins")
        << devEnv << QByteArray("VARNU_HOST=first.example.test\nVARNU_HOST=second.example.test\n") << "" << false
        << "first.example.test";
}

void TestStartupProcess::exitPaths()
{
    QFETCH(QByteArray, env);
    QFETCH(QByteArray, release);
    QFETCH(QString, unreadable);
    QFETCH(bool, hostEmpty);
    QFETCH(QString, host);

    auto run = offscreenRun(env, release);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    QVERIFY(run->start());

    if (!host.isEmpty()) {
        QVERIFY2(waitForDisplayList(*run), describe(*run).constData());
        QVERIFY2(run->isRunning(), describe(*run).constData());
        const QStringList lines = run->logLines();
        QVERIFY2(lines.contains(info + QStringLiteral("environment.varnuHost = ") + host), describe(*run).constData());
        run->kill();
        return;
    }

    QVERIFY2(run->waitForFinished(), describe(*run).constData());
    QCOMPARE(run->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run->process().exitCode(), 1);

    const QStringList lines = run->logLines();
    QVERIFY2(!lines.isEmpty(), describe(*run).constData());
    QCOMPARE(lines.at(lines.size() - 2), info + QStringLiteral("Environment: loading from .env.release"));
    const QString last = lines.last();
    if (hostEmpty) {
        QCOMPARE(last, hostEmptyLine);
    } else {
        // The message names .env.release whichever file failed; the error
        // after it names the file that really failed.
        QVERIFY2(last.startsWith(readErrorLine), qPrintable(last));
        const QString detail = last.mid(readErrorLine.size());
        const QString failedFile = QDir(run->assetsFolder()).filePath(unreadable);
        const QRegularExpression namesFile(QRegularExpression::escape(failedFile) + QStringLiteral("(:| is empty)"));
        QVERIFY2(namesFile.match(detail).hasMatch(), qPrintable(detail));
    }
    // Nothing after the error: no host line, no other step.
    QCOMPARE(lines.filter(QStringLiteral("ERROR")).size(), 1);
}

void TestStartupProcess::failedStepEndsTheRun_data()
{
    QTest::addColumn<QString>("facility");
    QTest::addColumn<bool>("logged");  // whether the log exists by then

    // The first two fail at once, before the event loop runs.
    QTest::newRow("log's folders") << "standard folders" << false;
    QTest::newRow("settings' store") << "preference store" << true;
    QTest::newRow("displays, after the conversation store") << "display service" << true;
}

void TestStartupProcess::failedStepEndsTheRun()
{
    QFETCH(QString, facility);
    QFETCH(bool, logged);

    auto run = offscreenRun(devEnv, releaseEnv, ProgramRun::missingFacilityBinary());
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    run->environment().insert(QStringLiteral("VARNU_TEST_UNREGISTER"), facility);
    QVERIFY(run->start());
    QVERIFY2(run->waitForFinished(), describe(*run).constData());
    QCOMPARE(run->process().exitStatus(), QProcess::NormalExit);
    QCOMPARE(run->process().exitCode(), 1);

    const QString line =
        error + QStringLiteral("ERROR: start-up failed: The %1 facility is not registered").arg(facility);
    if (logged) {
        const QStringList lines = run->logLines();
        QVERIFY2(!lines.isEmpty(), describe(*run).constData());
        QCOMPARE(lines.last(), line);
        QCOMPARE(lines.filter(QStringLiteral("start-up failed")).size(), 1);
    } else {
        // Before the log exists its lines go to the console.
        QVERIFY2(run->announcedLogPath().isEmpty(), describe(*run).constData());
        QVERIFY2(run->standardError().contains(line + QLatin1Char('\n')), describe(*run).constData());
    }
}

void TestStartupProcess::startupLinesInOrder()
{
    auto run = offscreenRun(devEnv, releaseEnv);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    const QStringList arguments{QStringLiteral("one"), QStringLiteral("two words")};
    QVERIFY(run->start(arguments));
    QVERIFY2(waitForDisplayList(*run), describe(*run).constData());
    QVERIFY2(run->isRunning(), describe(*run).constData());
    // The display lines are written in one go; give any stray extra line
    // time to land before the log is read for good.
    QThread::msleep(300);
    run->kill();

    const QStringList lines = run->logLines();
    const QString root = run->root();
    const QString executable = QFileInfo(run->executable()).canonicalFilePath();

    struct Expected
    {
        QString text;
        bool prefixOnly;
    };
    const QList<Expected> head{
        {info + QStringLiteral("Logger initialized: ") + run->announcedLogPath(), false},
        {info + QStringLiteral("main() has 2 args"), false},
        {info + QStringLiteral("  one"), false},
        {info + QStringLiteral("  two words"), false},
        {info + QStringLiteral("temp dir = ") + run->temporaryFolder(), false},
        {info + QStringLiteral("app docs dir = ") + root + QStringLiteral("/home/Documents"), false},
        {info + QStringLiteral("app support dir = ") + root + QStringLiteral("/data/"), true},
        {info, true}, // the run-time line, in words of its own
        {info + QStringLiteral("Script path = "), true},
        {info + QStringLiteral("OS is linux - "), true},
        {info + QStringLiteral("Executable = ") + executable, false},
        {info + QStringLiteral("Executable args = ["), true},
        {info + QStringLiteral("localeName = "), true},
        {info + QStringLiteral("localHostname = ") + QSysInfo::machineHostName(), false},
        {info + QStringLiteral("numberOfProcessors = ") + QString::number(QThread::idealThreadCount()), false},
        {info + QStringLiteral("Environment: loading from .env.release"), false},
        {info + QStringLiteral("environment.varnuHost = api.example.test"), false},
    };
    QVERIFY2(lines.size() > head.size(), describe(*run).constData());
    for (qsizetype i = 0; i < head.size(); ++i) {
        const Expected &expected = head.at(i);
        const QString &line = lines.at(i);
        const bool ok = expected.prefixOnly ? line.startsWith(expected.text) : line == expected.text;
        QVERIFY2(ok, qPrintable(QStringLiteral("line %1 is \"%2\", expected %3\"%4\"")
                                    .arg(i)
                                    .arg(line, expected.prefixOnly ? QStringLiteral("a line starting with ")
                                                                   : QString(),
                                         expected.text)));
    }
    QVERIFY2(lines.at(7).size() > info.size() && !lines.at(7).startsWith(info + QStringLiteral("Script path")),
             qPrintable(lines.at(7)));
    // The options of the executable itself, not the program's arguments.
    const QString executableArgs = lines.at(11);
    QVERIFY2(executableArgs.endsWith(QLatin1Char(']')) && !executableArgs.contains(QStringLiteral("one"))
                 && !executableArgs.contains(QStringLiteral("two words")),
             qPrintable(executableArgs));

    // Later steps, then the displays: the primary one, then the list with
    // exactly one line per display (offscreen has one, the primary).
    const QString primaryPrefix = info + QStringLiteral("primaryDisplay = {id: ");
    qsizetype primary = -1;
    for (qsizetype i = head.size(); i < lines.size(); ++i) {
        if (lines.at(i).startsWith(primaryPrefix)) {
            primary = i;
            break;
        }
    }
    QVERIFY2(primary > 0, describe(*run).constData());
    QVERIFY2(lines.size() >= primary + 3, describe(*run).constData());
    QCOMPARE(lines.at(primary + 1), info + QStringLiteral("displayList:"));
    const QString display = lines.at(primary + 2);
    QVERIFY2(display.startsWith(displayLinePrefix), qPrintable(display));
    QCOMPARE(display.mid(info.size() + 2), lines.at(primary).mid(info.size() + QStringLiteral("primaryDisplay = ").size()));
    for (const char *key : {"name: ", "size: {width: ", "height: ", "visiblePosition: {dx: ", "dy: ",
                            "visibleSize: {width: ", "scaleFactor: "}) {
        QVERIFY2(display.contains(QLatin1String(key)), key);
    }
    QVERIFY2(!hasLineStartingWith(lines, displayLinePrefix, primary + 3), describe(*run).constData());
    QCOMPARE(lines.filter(QStringLiteral("displayList:")).size(), 1);
}

void TestStartupProcess::noArgumentsNoArgumentLines()
{
    auto run = offscreenRun(devEnv, hostlessRelease);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    QVERIFY(!runFailingOnce(*run, {}).isEmpty());
    const QStringList lines = run->logLines();
    QVERIFY2(lines.size() > 3, describe(*run).constData());
    QCOMPARE(lines.at(1), info + QStringLiteral("main() has 0 args"));
    QVERIFY2(lines.at(2).startsWith(info + QStringLiteral("temp dir = ")), qPrintable(lines.at(2)));
}

void TestStartupProcess::logFileIsAnnouncedNamedAndPrivate()
{
    auto run = offscreenRun(devEnv, hostlessRelease);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    const QDateTime before = QDateTime::currentDateTime();
    const QString path = runFailingOnce(*run, {});
    const QDateTime after = QDateTime::currentDateTime();
    QVERIFY2(!path.isEmpty(), qPrintable(run->standardOutput()));
    QVERIFY(run->standardOutput().contains(QStringLiteral("AppLogger: Writing to ") + path + QLatin1Char('\n')));

    // The one file in the temporary folder, named for the start's second.
    const QStringList logs = QDir(run->temporaryFolder()).entryList({QStringLiteral("*.log")}, QDir::Files);
    QCOMPARE(logs, QStringList{QFileInfo(path).fileName()});
    QCOMPARE(QFileInfo(path).absolutePath(), run->temporaryFolder());
    const QRegularExpressionMatch name =
        QRegularExpression(QStringLiteral("^varnu-(\\d{8}-\\d{6})\\.log$")).match(logs.first());
    QVERIFY2(name.hasMatch(), qPrintable(logs.first()));
    const QDateTime stamp = QDateTime::fromString(name.captured(1), QStringLiteral("yyyyMMdd-HHmmss"));
    QVERIFY2(stamp.isValid(), qPrintable(name.captured(1)));
    QVERIFY2(stamp >= before.addMSecs(-before.time().msec()) && stamp <= after, qPrintable(logs.first()));
    QCOMPARE(run->logLines().value(0), info + QStringLiteral("Logger initialized: ") + path);

#ifdef Q_OS_UNIX
    struct stat status {};
    QCOMPARE(::stat(QFile::encodeName(path).constData(), &status), 0);
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
#endif
}

void TestStartupProcess::runsInOneSecondShareOneLog()
{
    auto run = offscreenRun(devEnv, hostlessRelease);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));

    // Two runs that end at once; when a second boundary falls between them
    // they name different files, and the pair is tried again.
    QString first;
    QString second;
    for (int attempt = 0; attempt < 5; ++attempt) {
        QDir tmp(run->temporaryFolder());
        for (const QString &log : tmp.entryList({QStringLiteral("*.log")}, QDir::Files)) {
            QVERIFY(tmp.remove(log));
        }
        first = runFailingOnce(*run, {QStringLiteral("first")});
        second = runFailingOnce(*run, {QStringLiteral("second")});
        QVERIFY2(!first.isEmpty() && !second.isEmpty(), describe(*run).constData());
        if (first == second) {
            break;
        }
    }
    QCOMPARE(second, first);

    const QStringList lines = readLines(first);
    const QString initialized = info + QStringLiteral("Logger initialized: ") + first;
    QCOMPARE(lines.count(initialized), 2);
    const qsizetype secondStart = lines.indexOf(initialized, 1);
    QCOMPARE(lines.value(0), initialized);
    QCOMPARE(lines.value(2), info + QStringLiteral("  first"));
    QCOMPARE(lines.value(secondStart - 1), hostEmptyLine);
    QCOMPARE(lines.value(secondStart + 2), info + QStringLiteral("  second"));
    QCOMPARE(lines.last(), hostEmptyLine);
    // The second run wrote its lines after the first's, none lost.
    QCOMPARE(lines.size(), 2 * secondStart);
}

void TestStartupProcess::plantedLogNameIsPassedOver_data()
{
    QTest::addColumn<bool>("link"); // a link to a file of the user's, or a FIFO
    QTest::addColumn<int>("taken"); // how many of the names beside it are planted too

    // A FIFO with no reader: opened to write, it would wait for one for
    // ever.
    QTest::newRow("a FIFO") << false << 0;
    QTest::newRow("FIFOs at the name and the two beside it") << false << 2;
    QTest::newRow("a link") << true << 0;
    QTest::newRow("links at the name and the one beside it") << true << 1;
}

// Someone who knows the second a run starts in can put something at its
// log's name. The run says so once on the console, writes its whole log to
// the next free name beside it and leaves the planted entries alone.
void TestStartupProcess::plantedLogNameIsPassedOver()
{
#ifdef Q_OS_UNIX
    QFETCH(bool, link);
    QFETCH(int, taken);

    auto run = offscreenRun(devEnv, releaseEnv);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    const QString victim = QDir(run->root()).filePath(QStringLiteral("victim.txt"));
    const QByteArray victimText = "not the log's to write\n";
    {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(victimText), victimText.size());
    }
    const QString planted = startOverPlantedLogNames(
        *run,
        [&](const QString &name) {
            return link ? QFile::link(victim, name) : ::mkfifo(QFile::encodeName(name).constData(), 0666) == 0;
        },
        taken);
    QVERIFY2(!planted.isEmpty(), "the run never started in a second with a planted name");

    // Checked before anything reads the log: a planted FIFO would hold
    // the read.
    const QString fallback = planted.chopped(4) + QStringLiteral("-%1.log").arg(taken + 1);
    QCOMPARE(run->announcedLogPath(), fallback);

    // The start-up goes on through the environment step, all of it in the
    // log.
    const QString hostLine = info + QStringLiteral("environment.varnuHost = api.example.test");
    QVERIFY2(ProgramRun::waitUntil([&] { return run->logLines().contains(hostLine) || !run->isRunning(); }, 20000),
             describe(*run).constData());
    QVERIFY2(run->isRunning(), describe(*run).constData());
    const QStringList lines = run->logLines();
    QCOMPARE(lines.value(0), info + QStringLiteral("Logger initialized: ") + fallback);
    QVERIFY2(lines.indexOf(hostLine) > 10, describe(*run).constData());

    // Said once, naming both files; no record failed, no backtrace.
    const QStringList said =
        run->standardError().split(u'\n').filter(QRegularExpression(QStringLiteral("^AppLogger: ")));
    QCOMPARE(said.size(), 1);
    QVERIFY2(said.first().contains(planted) && said.first().contains(fallback), qPrintable(said.first()));
    QCOMPARE(countOf(run->standardOutput(), QStringLiteral("AppLogger: Writing to ")), 1);

    // The planted entries are as they were; the log is a new owner-only
    // file.
    for (int number = 0; number <= taken; ++number) {
        const QString path = number == 0 ? planted : planted.chopped(4) + QStringLiteral("-%1.log").arg(number);
        if (link) {
            QCOMPARE(QFileInfo(path).symLinkTarget(), QFileInfo(victim).absoluteFilePath());
        } else {
            struct stat status
            {};
            QCOMPARE(::lstat(QFile::encodeName(path).constData(), &status), 0);
            QVERIFY2(S_ISFIFO(status.st_mode), qPrintable(path));
        }
    }
    QFile file(victim);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), victimText);
    struct stat status
    {};
    QCOMPARE(::lstat(QFile::encodeName(fallback).constData(), &status), 0);
    QVERIFY(S_ISREG(status.st_mode));
    QCOMPARE(status.st_mode & 07777, mode_t(0600));
    run->kill();
#else
    QSKIP("FIFOs and links in a shared temporary folder are a POSIX matter");
#endif
}

// With no name to write the log to, every record is lost; the console
// hears of it once, and the start-up goes on to its end (here the missing
// host, after the environment step's records).
void TestStartupProcess::unwritableLogIsReportedOnce()
{
#ifdef Q_OS_LINUX
    auto run = offscreenRun(devEnv, hostlessRelease);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    // A folder in which no file can be made, whoever runs the test (a
    // missing one would not do: Qt then takes the working folder).
    run->environment().insert(QStringLiteral("TMPDIR"), QStringLiteral("/proc/self/task"));
    QVERIFY(run->start());
    QVERIFY2(run->waitForFinished(), qPrintable(run->standardError()));
    QCOMPARE(run->process().exitCode(), 1);

    const QString stderrText = run->standardError();
    QCOMPARE(countOf(stderrText, QStringLiteral("AppLogger: could not write a record to ")), 1);
    QVERIFY2(stderrText.contains(QStringLiteral("could not write a record to ") + run->announcedLogPath() + u':'),
             qPrintable(stderrText));
#else
    QSKIP("needs a folder in which nothing can be made (Linux's /proc)");
#endif
}

// The peak resident size of a process in bytes, from /proc; -1 when unknown.
static qint64 peakResidentBytes(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return -1;
    }
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:")) {
            return line.mid(6).trimmed().split(' ').value(0).toLongLong() * 1024;
        }
    }
    return -1;
}

void TestStartupProcess::endlessCatalogHeadIsCutShort()
{
#ifdef Q_OS_LINUX
    // The update check runs at every start, signed in or not: a catalog
    // host that sends header lines without end must not take the memory.
    HostileHttpServer catalog(HostileHttpServer::Behaviour::EndlessHead);
    auto run = offscreenRun(devEnv, releaseEnv);
    QVERIFY2(run->setupError().isEmpty(), qPrintable(run->setupError()));
    run->environment().insert(QStringLiteral("VARNU_CATALOG_URL"), catalog.url(QStringLiteral("/downloads/_versions.json")));
    run->environment().insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), catalog.caPath());
    QVERIFY(run->start());

    const qint64 ceiling = 150LL * 1024 * 1024;
    const QString reason = QStringLiteral("answer head larger than 64 KiB");
    qint64 peak = 0;
    ProgramRun::waitUntil(
        [&] {
            peak = std::max(peak, peakResidentBytes(run->pid()));
            return !run->isRunning() || peak > ceiling || !run->logLines().filter(reason).isEmpty();
        },
        30000);
    QVERIFY2(run->isRunning(), describe(*run).constData());
    peak = std::max(peak, peakResidentBytes(run->pid()));
    qInfo("peak resident size: %lld MiB; the server sent %lld KiB", peak / (1024 * 1024), catalog.bytesSent() / 1024);
    QVERIFY2(peak > 0 && peak < ceiling, describe(*run).constData());
    QCOMPARE(run->logLines().filter(reason),
             QStringList{error + QStringLiteral("[self-updater] ERROR: SelfUpdaterController:checkForUpdate: ") + reason});
    QTRY_COMPARE(catalog.closedByClient(), catalog.connections());
    run->kill();
#else
    QSKIP("the peak resident size is read from /proc");
#endif
}

QTEST_GUILESS_MAIN(TestStartupProcess)
#include "tst_startup_process.moc"
