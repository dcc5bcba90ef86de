#include "host/platform/private_file.h"

#include <QFile>
#include <QSaveFile>

#include <stdexcept>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw std::runtime_error(QStringLiteral("%1 \"%2\": %3").arg(what, path, reason).toStdString());
}

} // namespace

#ifdef Q_OS_UNIX

void appendToPrivateFile(const QString &path, const QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        fail(QStringLiteral("Cannot open"), path, QString::fromLocal8Bit(std::strerror(errno)));
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
        ::close(fd);
        fail(QStringLiteral("Refusing to write"), path, QStringLiteral("not a regular file of the current user"));
    }
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            const int savedErrno = errno;
            ::close(fd);
            fail(QStringLiteral("Cannot write"), path, QString::fromLocal8Bit(std::strerror(savedErrno)));
        }
        data += written;
        left -= written;
    }
    if (::fsync(fd) != 0 && errno != EINVAL) {
        const int savedErrno = errno;
        ::close(fd);
        fail(QStringLiteral("Cannot flush"), path, QString::fromLocal8Bit(std::strerror(savedErrno)));
    }
    if (::close(fd) != 0) {
        fail(QStringLiteral("Cannot close"), path, QString::fromLocal8Bit(std::strerror(errno)));
    }
}

#else

void appendToPrivateFile(const QString &path, const QByteArray &bytes)
{
    // The temporary folder is per user on Windows.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append)) {
        fail(QStringLiteral("Cannot open"), path, file.errorString());
    }
    if (file.write(bytes) != bytes.size() || !file.flush()) {
        fail(QStringLiteral("Cannot write"), path, file.errorString());
    }
    file.close();
}

#endif

void writePrivateFile(const QString &path, const QByteArray &bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot open"), path, file.errorString());
    }
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    if (file.write(bytes) != bytes.size()) {
        fail(QStringLiteral("Cannot write"), path, file.errorString());
    }
    if (!file.commit()) {
        fail(QStringLiteral("Cannot save"), path, file.errorString());
    }
}
