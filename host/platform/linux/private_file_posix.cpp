#include "host/platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>
#include <utility>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw std::runtime_error(QStringLiteral("%1 \"%2\": %3").arg(what, path, reason).toStdString());
}

// Writes all bytes to the descriptor; returns 0 or the errno of the failure.
int writeAll(int fd, QByteArrayView bytes)
{
    const char *data = bytes.constData();
    qsizetype left = bytes.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, static_cast<size_t>(left));
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            return errno;
        }
        data += written;
        left -= written;
    }
    return 0;
}

// Opens the file to append to, creating it owner-only when missing (with
// `exclusive`, only then), and checks that it is a regular file of the
// current user with no other name. Throws on failure; FileExists when
// `exclusive` finds the name taken.
int openPrivateForAppend(const QString &path, bool exclusive)
{
    const QByteArray native = QFile::encodeName(path);
    // Non-blocking, so that a FIFO or device planted at the path cannot
    // hold the open (a FIFO without a reader fails at once). For the
    // regular file that is accepted below the flag changes nothing.
    // O_EXCL fails on any entry at the name, a link included, and never
    // follows one.
    const int fd = ::open(native.constData(),
                          O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY
                              | (exclusive ? O_EXCL : 0),
                          0600);
    if (fd < 0) {
        const QString reason = QString::fromLocal8Bit(std::strerror(errno));
        if (exclusive && errno == EEXIST) {
            throw FileExists(QStringLiteral("Cannot create \"%1\": %2").arg(path, reason).toStdString());
        }
        fail(QStringLiteral("Cannot open"), path, reason);
    }
    // A second name (a hard link planted in a shared folder) could point
    // at any file of ours.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() || info.st_nlink != 1) {
        ::close(fd);
        fail(QStringLiteral("Refusing to write"), path,
             QStringLiteral("not a regular file of the current user with no other name"));
    }
    return fd;
}

} // namespace

void preparePrivateFile(const QString &path, FileClaim claim)
{
    const int fd = openPrivateForAppend(path, claim == FileClaim::CreateNew);
    if (::close(fd) != 0) {
        fail(QStringLiteral("Cannot close"), path, QString::fromLocal8Bit(std::strerror(errno)));
    }
}

void appendToPrivateFile(const QString &path, const QByteArray &bytes)
{
    const int fd = openPrivateForAppend(path, false);
    if (const int error = writeAll(fd, bytes)) {
        ::close(fd);
        fail(QStringLiteral("Cannot write"), path, QString::fromLocal8Bit(std::strerror(error)));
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

PrivateAppendFile::PrivateAppendFile(QString path) : _path(std::move(path)) {}

PrivateAppendFile::~PrivateAppendFile()
{
    _close();
}

void PrivateAppendFile::_close()
{
    if (_fd >= 0) {
        ::close(_fd);
        _fd = -1;
    }
}

void PrivateAppendFile::append(const QByteArray &bytes)
{
    const QByteArray native = QFile::encodeName(_path);
    if (_fd >= 0) {
        // The name must still be the file that is open: one lstat, far
        // cheaper than the open, sync and close of every record.
        struct stat named {};
        if (::lstat(native.constData(), &named) != 0 || named.st_dev != _device || named.st_ino != _inode) {
            _close();
        }
    }
    if (_fd < 0) {
        const int fd = openPrivateForAppend(_path, false);
        struct stat info {};
        ::fstat(fd, &info);
        _fd = fd;
        _device = static_cast<unsigned long long>(info.st_dev);
        _inode = static_cast<unsigned long long>(info.st_ino);
    }
    // With O_APPEND the whole record goes in one write at the end of the
    // file; once write() returns, the record survives a crash of this
    // process. Syncing it to the disk is not needed for that.
    if (const int error = writeAll(_fd, bytes)) {
        _close();
        fail(QStringLiteral("Cannot write"), _path, QString::fromLocal8Bit(std::strerror(error)));
    }
}

struct PrivateFileWriter::State
{
    QString path;
    QByteArray temporary;
    int fd = -1;
    FileDurability durability = FileDurability::Synced;

    // Closes and removes the temporary file, then throws.
    [[noreturn]] void abandon(const QString &what, int error)
    {
        if (fd >= 0) {
            ::close(fd);
            fd = -1;
        }
        ::unlink(temporary.constData());
        fail(what, path, QString::fromLocal8Bit(std::strerror(error)));
    }
};

PrivateFileWriter::PrivateFileWriter(const QString &path, FileDurability durability)
    : _state(std::make_unique<State>())
{
    _state->durability = durability;
    // A new file of our own beside the target (mkstemp: owner-only,
    // exclusive, never through a link), renamed over the target. rename()
    // replaces a symbolic link itself instead of writing where it points,
    // which QSaveFile would do.
    _state->path = path;
    _state->temporary = QFile::encodeName(path) + ".XXXXXX";
    _state->fd = ::mkostemp(_state->temporary.data(), O_CLOEXEC);
    if (_state->fd < 0) {
        fail(QStringLiteral("Cannot create a file beside"), path, QString::fromLocal8Bit(std::strerror(errno)));
    }
}

PrivateFileWriter::~PrivateFileWriter()
{
    if (_state->fd >= 0) {
        ::close(_state->fd);
        ::unlink(_state->temporary.constData());
    }
}

void PrivateFileWriter::write(QByteArrayView bytes)
{
    if (_state->fd < 0) {
        fail(QStringLiteral("Cannot write"), _state->path, QStringLiteral("the file is closed"));
    }
    if (const int error = writeAll(_state->fd, bytes)) {
        _state->abandon(QStringLiteral("Cannot write"), error);
    }
}

void PrivateFileWriter::commit()
{
    if (_state->fd < 0) {
        fail(QStringLiteral("Cannot replace"), _state->path, QStringLiteral("the file is closed"));
    }
    if (_state->durability == FileDurability::Synced && ::fsync(_state->fd) != 0 && errno != EINVAL) {
        _state->abandon(QStringLiteral("Cannot flush"), errno);
    }
    const int fd = std::exchange(_state->fd, -1);
    if (::close(fd) != 0) {
        _state->abandon(QStringLiteral("Cannot close"), errno);
    }
    if (::rename(_state->temporary.constData(), QFile::encodeName(_state->path).constData()) != 0) {
        _state->abandon(QStringLiteral("Cannot replace"), errno);
    }
}

bool makePrivateFolders(const QString &path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    const QString parent = QFileInfo(folder).path();
    if (parent == folder || !makePrivateFolders(parent)) {
        return false;
    }
    // Another process may create it meanwhile; a folder is all we need.
    return ::mkdir(QFile::encodeName(folder).constData(), 0700) == 0 || QFileInfo(folder).isDir();
}

bool isOwnPrivateFolder(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::geteuid() && (info.st_mode & (S_IRWXG | S_IRWXO)) == 0;
}
