#include "app/models/environment.h"

#include "host/platform/process_exit.h"
#include "host/platform/startup_arguments.h"
#include "utils/app_logger.h"

#include <QCoreApplication>
#include <QDir>
#include <QLocale>
#include <QSysInfo>
#include <QThread>

#include <exception>

namespace {

QString operatingSystemName()
{
#if defined(Q_OS_WIN)
    return QStringLiteral("windows");
#elif defined(Q_OS_LINUX)
    return QStringLiteral("linux");
#elif defined(Q_OS_MACOS)
    return QStringLiteral("macos");
#else
    return QSysInfo::kernelType();
#endif
}

QString compilerText()
{
#if defined(__clang__)
    return QStringLiteral("Clang %1.%2.%3").arg(__clang_major__).arg(__clang_minor__).arg(__clang_patchlevel__);
#elif defined(__GNUC__)
    return QStringLiteral("GCC %1.%2.%3").arg(__GNUC__).arg(__GNUC_MINOR__).arg(__GNUC_PATCHLEVEL__);
#elif defined(_MSC_VER)
    return QStringLiteral("MSVC %1").arg(_MSC_VER);
#else
    return QStringLiteral("an unknown compiler");
#endif
}

} // namespace

Environment &Environment::instance()
{
    static Environment *const environment = new Environment();
    return *environment;
}

Environment &environment = Environment::instance();

QString Environment::assetsFolder()
{
    return QDir(QCoreApplication::applicationDirPath()).filePath(QStringLiteral("assets"));
}

void Environment::_logPlatformFacts() const
{
    const QString executable = QDir::toNativeSeparators(QCoreApplication::applicationFilePath());
    alog.i(QStringLiteral("Run time: Qt %1 (built with Qt %2), C++ %3, %4")
               .arg(QString::fromLatin1(qVersion()), QStringLiteral(QT_VERSION_STR))
               .arg(__cplusplus)
               .arg(compilerText()));
    alog.i(QStringLiteral("Script path = ") + executable);
    alog.i(QStringLiteral("OS is ") + operatingSystemName() + QStringLiteral(" - ") + QSysInfo::prettyProductName()
           + QStringLiteral(" (kernel ") + QSysInfo::kernelVersion() + QLatin1Char(')'));
    alog.i(QStringLiteral("Executable = ") + executable);
    alog.i(QStringLiteral("Executable args = [") + toolkitOptions().join(QStringLiteral(", ")) + QLatin1Char(']'));
    alog.i(QStringLiteral("localeName = ") + QLocale::system().name());
    alog.i(QStringLiteral("localHostname = ") + QSysInfo::machineHostName());
    alog.i(QStringLiteral("numberOfProcessors = ") + QString::number(QThread::idealThreadCount()));
}

QCoro::Task<> Environment::ensureInitialized()
{
    _logPlatformFacts();
    alog.i(QStringLiteral("Environment: loading from .env.release"));

    const QDir assets(assetsFolder());
    try {
        _reader.load(assets.filePath(QStringLiteral(".env")));
        _reader.load(assets.filePath(QStringLiteral(".env.release")));
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: Could not read the file \".env.release\": ") + QString::fromUtf8(error.what()));
        exitProcess(1);
    }

    const QString host = varnuHost();
    if (host.isEmpty()) {
        alog.e(QStringLiteral("ERROR: VARNU_HOST is empty."));
        exitProcess(1);
    }
    alog.i(QStringLiteral("environment.varnuHost = ") + host);
    co_return;
}
