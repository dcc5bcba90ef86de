#pragma once

#include <QCoro/QCoroTask>
#include <QString>

class QDir;

#include <memory>
#include <optional>

// The application log: one plain-text file per run in the temporary folder.
// Every record is appended and flushed synchronously; debug records are
// dropped before they are formatted.
class AppLogger
{
public:
    enum class Level { Debug, Info, Warning, Error };

    static AppLogger &instance();

    AppLogger(const AppLogger &) = delete;
    AppLogger &operator=(const AppLogger &) = delete;

    // Sets the log up; a repeated call reports an unfinished or failed
    // set-up through the error-dialog queue.
    QCoro::Task<> ensureInitialized();

    void d(const QString &message);
    void i(const QString &message);
    void w(const QString &message);
    void e(const QString &message);

    QString status() const { return _status; }
    QString logPath() const { return _logPath; }

    // The lines a record becomes: each message line behind the level's mark.
    static QString formatRecord(Level level, const QString &message);
    static QString mark(Level level);

private:
    AppLogger();
    ~AppLogger();

    class LogFilterInfo;
    class FileOutput;
    class Pipeline;

    // Runs a record through the pipeline; returns the write error, if any,
    // after it has been printed on the console.
    std::optional<QString> _log(Level level, const QString &message);

    // The path of this run's log: the folder, the stem and ".log" when that
    // file is ours to append to, otherwise the first of stem + "-1.log",
    // "-2.log", ... that can be created new.
    static QString _claimLogFile(const QDir &folder, const QString &stem);
    static constexpr int maxLogNameAttempts = 100;

    QString _status;
    QString _logPath;
    std::unique_ptr<Pipeline> _logger;
    // Records lost since the last one written; the console hears of the
    // first of them only.
    qint64 _lostRecords = 0;
};

// The process-wide log.
extern AppLogger &alog;

// A logger that puts "[name] " in front of every message.
class NamedLogger
{
public:
    explicit NamedLogger(QString name) : name(std::move(name)) {}

    void i(const QString &message) const;
    void e(const QString &message) const;

    const QString name;
};
