#include "program_run.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QThread>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

QString ProgramRun::sourceBinary()
{
    return QStringLiteral(VARNU_BINARY_DIR "/varnu");
}

QString ProgramRun::missingFacilityBinary()
{
    return QStringLiteral(VARNU_BINARY_DIR "/tests/varnu_missing_facility");
}

ProgramRun::ProgramRun(const QString &binary) : _environment(QProcessEnvironment::systemEnvironment())
{
    if (!_dir.isValid()) {
        _setupError = QStringLiteral("no temporary folder: ") + _dir.errorString();
        return;
    }
    const QDir root(_dir.path());
    for (const char *folder : {"assets", "tmp", "home", "home/Documents", "config", "data", "cache"}) {
        if (!root.mkpath(QString::fromLatin1(folder))) {
            _setupError = QStringLiteral("cannot create ") + root.filePath(QString::fromLatin1(folder));
            return;
        }
    }
    if (!QFile::copy(binary, executable())) {
        _setupError = QStringLiteral("cannot copy ") + binary;
        return;
    }
    _environment.insert(QStringLiteral("TMPDIR"), temporaryFolder());
    _environment.insert(QStringLiteral("HOME"), root.filePath(QStringLiteral("home")));
    _environment.insert(QStringLiteral("XDG_CONFIG_HOME"), root.filePath(QStringLiteral("config")));
    _environment.insert(QStringLiteral("XDG_DATA_HOME"), root.filePath(QStringLiteral("data")));
    _environment.insert(QStringLiteral("XDG_CACHE_HOME"), root.filePath(QStringLiteral("cache")));
    if (!_environment.contains(QStringLiteral("VARNU_CATALOG_URL"))) {
        // A run never asks the real distribution host for its update
        // catalog: the discard port refuses at once. Tests of the update
        // prompt name devhost's catalog instead.
        _environment.insert(QStringLiteral("VARNU_CATALOG_URL"), QStringLiteral("https://127.0.0.1:9/downloads/_versions.json"));
    }
    if (!_environment.contains(QStringLiteral("XDG_RUNTIME_DIR"))) {
        // Qt wants a private runtime folder; a session that has one (the
        // desktop tier's, with the keyring's socket) keeps its own.
        const QString runtime = root.filePath(QStringLiteral("runtime"));
        if (!root.mkpath(QStringLiteral("runtime"))
            || !QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                   | QFileDevice::ExeOwner)) {
            _setupError = QStringLiteral("cannot create ") + runtime;
            return;
        }
        _environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
}

ProgramRun::~ProgramRun()
{
    kill();
}

QString ProgramRun::executable() const
{
    return QDir(_dir.path()).filePath(QStringLiteral("varnu"));
}

QString ProgramRun::assetsFolder() const
{
    return QDir(_dir.path()).filePath(QStringLiteral("assets"));
}

QString ProgramRun::temporaryFolder() const
{
    return QDir(_dir.path()).filePath(QStringLiteral("tmp"));
}

void ProgramRun::setAsset(const QString &name, const QByteArray &contents)
{
    const QString path = QDir(assetsFolder()).filePath(name);
    QFile::remove(path);
    if (contents.isNull()) {
        return;
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(contents) != contents.size()) {
        qFatal("cannot write the asset %s", qPrintable(path));
    }
}

bool ProgramRun::start(const QStringList &arguments)
{
    kill();
    _stdout.clear();
    _stderr.clear();
    _process = std::make_unique<QProcess>();
    _process->setProcessEnvironment(_environment);
    _process->setWorkingDirectory(_dir.path());
#ifdef Q_OS_LINUX
    // The program ends with the test, even when the test crashes.
    _process->setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGKILL); });
#endif
    _process->start(executable(), arguments);
    return _process->waitForStarted(10000);
}

bool ProgramRun::isRunning() const
{
    // The process state follows the event loop; a short wait reads the
    // process's end even when the caller has not run the loop.
    return _process && _process->state() != QProcess::NotRunning && !_process->waitForFinished(0);
}

qint64 ProgramRun::pid() const
{
    return _process ? _process->processId() : 0;
}

bool ProgramRun::waitForFinished(int milliseconds)
{
    if (!_process) {
        return true;
    }
    const bool finished = _process->state() == QProcess::NotRunning || _process->waitForFinished(milliseconds);
    _drain();
    return finished;
}

void ProgramRun::kill()
{
    if (isRunning()) {
        _process->kill();
        _process->waitForFinished(10000);
    }
    _drain();
}

void ProgramRun::_drain()
{
    if (_process) {
        _stdout += _process->readAllStandardOutput();
        _stderr += _process->readAllStandardError();
    }
}

QString ProgramRun::standardOutput()
{
    _drain();
    return QString::fromUtf8(_stdout);
}

QString ProgramRun::standardError()
{
    _drain();
    return QString::fromUtf8(_stderr);
}

QString ProgramRun::announcedLogPath()
{
    static const QRegularExpression announcement(QStringLiteral("^AppLogger: Writing to (.+)$"),
                                                 QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = announcement.match(standardOutput());
    return match.hasMatch() ? match.captured(1) : QString();
}

QStringList ProgramRun::logLines()
{
    const QString path = announcedLogPath();
    return path.isEmpty() ? QStringList() : readLines(path);
}

bool ProgramRun::waitUntil(const std::function<bool()> &condition, int milliseconds)
{
    const QDeadlineTimer deadline(milliseconds);
    while (!condition()) {
        if (deadline.hasExpired()) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(20);
    }
    return true;
}

QStringList readLines(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.isEmpty() ? QStringList() : text.split(QLatin1Char('\n'));
}
