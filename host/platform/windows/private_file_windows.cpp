#include "host/platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <stdexcept>
#include <utility>

namespace {

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw std::runtime_error(QStringLiteral("%1 \"%2\": %3").arg(what, path, reason).toStdString());
}

} // namespace

void preparePrivateFile(const QString &path, FileClaim claim)
{
    // The temporary folder is per user on Windows; NewOnly fails on any
    // file at the name.
    QFile file(path);
    const QIODevice::OpenMode mode = QIODevice::WriteOnly | QIODevice::Append
        | (claim == FileClaim::CreateNew ? QIODevice::NewOnly : QIODevice::OpenMode());
    if (!file.open(mode)) {
        if (claim == FileClaim::CreateNew && QFileInfo::exists(path)) {
            throw FileExists(QStringLiteral("Cannot create \"%1\": %2").arg(path, file.errorString()).toStdString());
        }
        fail(QStringLiteral("Cannot open"), path, file.errorString());
    }
    file.close();
}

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

PrivateAppendFile::PrivateAppendFile(QString path) : _path(std::move(path)) {}

PrivateAppendFile::~PrivateAppendFile() = default;

void PrivateAppendFile::_close() {}

void PrivateAppendFile::append(const QByteArray &bytes)
{
    // Each record opens, writes and flushes the file to the system (no
    // sync to the disk), which keeps it whole after a crash of the process.
    appendToPrivateFile(_path, bytes);
}

struct PrivateFileWriter::State
{
    explicit State(const QString &path) : file(path) {}
    QSaveFile file;
};

// QSaveFile always syncs before it commits, whatever the durability.
PrivateFileWriter::PrivateFileWriter(const QString &path, FileDurability) : _state(std::make_unique<State>(path))
{
    if (!_state->file.open(QIODevice::WriteOnly)) {
        fail(QStringLiteral("Cannot open"), path, _state->file.errorString());
    }
    _state->file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

// A QSaveFile destroyed without commit() removes its temporary file.
PrivateFileWriter::~PrivateFileWriter() = default;

void PrivateFileWriter::write(QByteArrayView bytes)
{
    if (_state->file.write(bytes.data(), bytes.size()) != bytes.size()) {
        fail(QStringLiteral("Cannot write"), _state->file.fileName(), _state->file.errorString());
    }
}

void PrivateFileWriter::commit()
{
    if (!_state->file.commit()) {
        fail(QStringLiteral("Cannot save"), _state->file.fileName(), _state->file.errorString());
    }
}

bool makePrivateFolders(const QString &path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    // Folders under the user's profile are private through inherited rights.
    return QDir().mkpath(folder);
}

bool isOwnPrivateFolder(const QString &path)
{
    const QFileInfo folder(path);
    return folder.isDir() && !folder.isSymLink() && !folder.isJunction();
}
