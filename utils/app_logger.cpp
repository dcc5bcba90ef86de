#include "utils/app_logger.h"

#include "host/platform/private_file.h"
#include "host/platform/standard_folders.h"
#include "utils/dialog_service.h"

#include <QDateTime>
#include <QDir>
#include <QLoggingCategory>
#include <QStringList>

#include <cstdio>
#include <cstring>
#include <exception>

#if __has_include(<execinfo.h>)
#include <execinfo.h>
#include <unistd.h>
#define VARNU_HAVE_BACKTRACE 1
#endif

namespace {

// Prints where the failed record came from, so a lost record can still be
// traced to its caller.
void printStackTrace()
{
#ifdef VARNU_HAVE_BACKTRACE
    void *frames[48];
    const int count = ::backtrace(frames, 48);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
#endif
}

QtMessageHandler previousMessageHandler = nullptr;

// The layers below the application log through Qt's logging categories
// named "varnu.*"; their messages become records of this log. Every other
// message goes on to the handler that was there before.
void captureOwnCategories(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (context.category && std::strncmp(context.category, "varnu.", 6) == 0) {
        switch (type) {
        case QtDebugMsg: alog.d(message); return;
        case QtInfoMsg: alog.i(message); return;
        case QtWarningMsg: alog.w(message); return;
        case QtCriticalMsg: alog.e(message); return;
        case QtFatalMsg: break;
        }
    }
    if (previousMessageHandler) {
        previousMessageHandler(type, context, message);
    } else {
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    }
}

} // namespace

class AppLogger::LogFilterInfo
{
public:
    static bool shouldLog(Level level) { return level != Level::Debug; }
};

class AppLogger::FileOutput
{
public:
    explicit FileOutput(QString path) : _file(std::move(path)) {}

    // Appends the whole record in one write to the file held open (created
    // by the first append); no sync per record, which a crash of the
    // process does not need. Throws on failure.
    void output(const QString &text) { _file.append(text.toUtf8()); }

private:
    PrivateAppendFile _file;
};

class AppLogger::Pipeline
{
public:
    explicit Pipeline(QString path) : output(std::move(path)) {}
    FileOutput output;
};

AppLogger &AppLogger::instance()
{
    // Created on first use and never freed.
    static AppLogger *const logger = new AppLogger();
    return *logger;
}

AppLogger &alog = AppLogger::instance();

AppLogger::AppLogger() = default;
AppLogger::~AppLogger() = default;

QString AppLogger::mark(Level level)
{
    switch (level) {
    case Level::Info:
        return QStringLiteral("\U0001F4A1");
    case Level::Warning:
        return QStringLiteral("\u26A0\uFE0F");
    case Level::Error:
        return QStringLiteral("\u26D4");
    case Level::Debug:
        break;
    }
    return {};
}

QString AppLogger::formatRecord(Level level, const QString &message)
{
    const QString prefix = mark(level) + QLatin1Char(' ');
    const QStringList pieces = message.split(QLatin1Char('\n'));
    QString record;
    record.reserve(message.size() + pieces.size() * (prefix.size() + 1));
    for (const QString &piece : pieces) {
        record += prefix;
        record += piece;
        record += QLatin1Char('\n');
    }
    return record;
}

QCoro::Task<> AppLogger::ensureInitialized()
{
    if (!_status.isEmpty()) {
        if (_status != QLatin1String("complete")) {
            dialogService.error(QStringLiteral("Logging service is unstable: ") + _status);
        }
        co_return;
    }
    _status = QStringLiteral("started");

    const QString tempDir = StandardFolders::instance().temporary();
    const QString stamp = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd-HHmmss"));
    _logPath = _claimLogFile(QDir(tempDir), QStringLiteral("varnu-") + stamp);

    std::fprintf(stdout, "AppLogger: Writing to %s\n", qUtf8Printable(_logPath));
    std::fflush(stdout);

    _logger = std::make_unique<Pipeline>(_logPath);
    previousMessageHandler = qInstallMessageHandler(captureOwnCategories);

    const auto error = _log(Level::Info, QStringLiteral("Logger initialized: ") + _logPath);
    if (error) {
        _status = QStringLiteral("ERROR: ") + *error;
        dialogService.error(QStringLiteral("AppLogger:ensureInitialized had an error: ") + *error);
    } else {
        _status = QStringLiteral("complete");
    }
}

QString AppLogger::_claimLogFile(const QDir &folder, const QString &stem)
{
    const auto pathOf = [&](const QString &suffix) {
        return QDir::toNativeSeparators(folder.filePath(stem + suffix + QStringLiteral(".log")));
    };
    const QString named = pathOf(QString());
    // The run's own name: a file of ours there is shared with the runs
    // started in the same second.
    QString failure;
    try {
        preparePrivateFile(named, FileClaim::TakeOrCreate);
        return named;
    } catch (const std::exception &error) {
        failure = QString::fromUtf8(error.what());
    }
    // The name is known to the second ahead, so anyone may have put
    // something there (a FIFO, a link, a file of theirs). The next free
    // name beside it, created new and never through a link, keeps the
    // run's log.
    for (int number = 1; number <= maxLogNameAttempts; ++number) {
        const QString path = pathOf(QStringLiteral("-%1").arg(number));
        try {
            preparePrivateFile(path, FileClaim::CreateNew);
            std::fprintf(stderr, "AppLogger: cannot use %s (%s); writing to %s instead\n", qUtf8Printable(named),
                         qUtf8Printable(failure), qUtf8Printable(path));
            std::fflush(stderr);
            return path;
        } catch (const FileExists &) {
            continue;
        } catch (const std::exception &) {
            // The folder itself refuses (missing, read-only, full): no
            // other name will do better.
            break;
        }
    }
    // Records go on trying the run's own name; the first failure says why.
    return named;
}

std::optional<QString> AppLogger::_log(Level level, const QString &message)
{
    if (!LogFilterInfo::shouldLog(level)) {
        return std::nullopt;
    }
    if (!_logger) {
        // Nothing may log before the log exists; keep the record on the
        // console rather than losing it.
        std::fprintf(stderr, "%s", qUtf8Printable(formatRecord(level, message)));
        return QStringLiteral("the log is not initialised");
    }
    try {
        _logger->output.output(formatRecord(level, message));
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        // Said once while the log stays unwritable, not for every record.
        if (_lostRecords++ == 0) {
            std::fprintf(stderr, "AppLogger: could not write a record to %s: %s\n", qUtf8Printable(_logPath),
                         qUtf8Printable(text));
            std::fflush(stderr);
            printStackTrace();
        }
        return text;
    }
    if (_lostRecords > 0) {
        std::fprintf(stderr, "AppLogger: writing to %s again; %lld records were lost\n", qUtf8Printable(_logPath),
                     static_cast<long long>(_lostRecords));
        std::fflush(stderr);
        _lostRecords = 0;
    }
    return std::nullopt;
}

void AppLogger::d(const QString &message)
{
    _log(Level::Debug, message);
}

void AppLogger::i(const QString &message)
{
    _log(Level::Info, message);
}

void AppLogger::w(const QString &message)
{
    _log(Level::Warning, message);
}

void AppLogger::e(const QString &message)
{
    _log(Level::Error, message);
}

void NamedLogger::i(const QString &message) const
{
    alog.i(QLatin1Char('[') + name + QStringLiteral("] ") + message);
}

void NamedLogger::e(const QString &message) const
{
    alog.e(QLatin1Char('[') + name + QStringLiteral("] ") + message);
}
