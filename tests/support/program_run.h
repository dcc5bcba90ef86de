#pragma once

// Runs the real `varnu` program as a process in a throw-away deployment:
// a temporary folder holding a copy of the executable, its `assets` folder
// with the environment files a case needs, and private temporary, home,
// configuration and data folders, so a run never touches the user's own.

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

class ProgramRun
{
public:
    // The program as built.
    static QString sourceBinary();
    // The program with one platform facility left unregistered: the one
    // that the environment variable VARNU_TEST_UNREGISTER names.
    static QString missingFacilityBinary();

    // A deployment of the binary (the program unless told otherwise).
    explicit ProgramRun(const QString &binary = sourceBinary());
    ~ProgramRun();
    ProgramRun(const ProgramRun &) = delete;
    ProgramRun &operator=(const ProgramRun &) = delete;

    // Empty when the deployment is ready; otherwise what went wrong.
    const QString &setupError() const { return _setupError; }

    QString root() const { return _dir.path(); }
    QString executable() const;
    QString assetsFolder() const;
    // The program's temporary folder ($TMPDIR), where its log goes.
    QString temporaryFolder() const;

    // Writes (or, for a null array, removes) one file of the assets folder.
    void setAsset(const QString &name, const QByteArray &contents);

    // The environment the next start gets; change it before `start`.
    QProcessEnvironment &environment() { return _environment; }

    // Starts the program with the arguments; a run still going is killed
    // first. Returns false when the process could not start.
    bool start(const QStringList &arguments = {});
    QProcess &process() { return *_process; }
    bool isRunning() const;
    qint64 pid() const;
    // Waits for the process to end; false on time-out.
    bool waitForFinished(int milliseconds = 20000);
    void kill();

    // What the run printed so far.
    QString standardOutput();
    QString standardError();

    // The log path the run announced on the console ("AppLogger: Writing
    // to <path>"), or empty when it has not announced one yet.
    QString announcedLogPath();
    // The lines of the run's log file (empty when it has none yet).
    QStringList logLines();

    // Polls (every 20 ms, with the event loop running) until the condition
    // holds; false when the time runs out first.
    static bool waitUntil(const std::function<bool()> &condition, int milliseconds);

private:
    void _drain();

    QTemporaryDir _dir;
    QString _setupError;
    QProcessEnvironment _environment;
    std::unique_ptr<QProcess> _process;
    QByteArray _stdout;
    QByteArray _stderr;
};

// The lines of a text file, without the line ends; empty when unreadable.
QStringList readLines(const QString &path);
