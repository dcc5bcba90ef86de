#include "app/models/self_updater.h"

#include "app/models/installer_folders.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

QCoro::Task<> SelfUpdater::installAndRestart(QString path, std::optional<QString> sha256)
{
    Q_UNUSED(path);
    Q_UNUSED(sha256);
    _log.e(QStringLiteral("SelfUpdater:installAndRestart(): No implementation for this platform."));
    co_return;
}

QString sha256OfFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()).toStdString());
    }
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file) || file.error() != QFileDevice::NoError) {
        throw std::runtime_error(QStringLiteral("cannot read %1: %2").arg(QDir::toNativeSeparators(path), file.errorString()).toStdString());
    }
    return QString::fromLatin1(hash.result().toHex());
}

InstallingSelfUpdater::InstallingSelfUpdater(Start start, Quit quit) : _start(std::move(start)), _quit(std::move(quit))
{
}

QStringList InstallingSelfUpdater::installerArguments(qint64 processId)
{
    return {QStringLiteral("/S"), QStringLiteral("/UPDATE=%1").arg(processId)};
}

void InstallingSelfUpdater::_refuse(const QString &path, const QString &details, const QString &reason) const
{
    QFile::remove(path);
    QFile::remove(QDir(QFileInfo(path).path()).filePath(InstallerFolders::recordName));
    _log.e(QStringLiteral("SelfUpdater:installAndRestart(): ") + details + QStringLiteral("; removed ") +
           QDir::toNativeSeparators(path));
    throw InstallerRefused(reason);
}

QCoro::Task<> InstallingSelfUpdater::installAndRestart(QString path, std::optional<QString> sha256)
{
    static const QRegularExpression hexDigest(QStringLiteral("^[0-9A-Fa-f]{64}$"));
    if (!sha256) {
        _refuse(path, QStringLiteral("the catalog gives no SHA-256 for this build"),
                QStringLiteral("the catalog gives no SHA-256 for this build, so the download was removed."));
    }
    if (!hexDigest.match(*sha256).hasMatch()) {
        _refuse(path, QStringLiteral("the catalog's SHA-256 \"%1\" is not 64 hexadecimal digits").arg(sha256->left(80)),
                QStringLiteral("the catalog's SHA-256 for this build is malformed, so the download was removed."));
    }
    QString actual;
    try {
        actual = sha256OfFile(path);
    } catch (const std::exception &error) {
        _refuse(path, QString::fromUtf8(error.what()), QStringLiteral("the download could not be read, so it was removed."));
    }
    if (actual.compare(*sha256, Qt::CaseInsensitive) != 0) {
        _refuse(path, QStringLiteral("the download's SHA-256 %1 is not the catalog's %2").arg(actual, sha256->toLower()),
                QStringLiteral("the download does not match the catalog's SHA-256, so it was removed."));
    }
    const QStringList arguments = installerArguments(QCoreApplication::applicationPid());
    if (!_start(path, arguments)) {
        throw std::runtime_error(QStringLiteral("could not start %1").arg(QDir::toNativeSeparators(path)).toStdString());
    }
    _log.i(QStringLiteral("SelfUpdater:installAndRestart(): started %1 %2 (SHA-256 %3); quitting so that it can replace the program")
               .arg(QDir::toNativeSeparators(path), arguments.join(QLatin1Char(' ')), actual));
    _quit();
    co_return;
}
