#include "host/platform/private_file.h"

#include "host/platform/windows/owner_only_file.h"

#include <QDir>
#include <QFileInfo>
#include <QStringList>

#include <stdexcept>
#include <string>
#include <utility>

namespace {

std::wstring nativePath(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

QString errorText(DWORD error)
{
    return qt_error_string(int(error));
}

[[noreturn]] void fail(const QString &what, const QString &path, const QString &reason)
{
    throw std::runtime_error(
        QStringLiteral("%1 \"%2\": %3").arg(what, QDir::toNativeSeparators(path), reason).toStdString());
}

// Opens the file for appending, creating it owner-only when missing: a file
// that is already there is the user's own, since the folders it is used in
// (the temporary folder, the profile) are per user on Windows.
HANDLE openForAppend(const QString &path, FileClaim claim)
{
    const HANDLE file = openOwnerOnlyForAppend(nativePath(path), claim == FileClaim::CreateNew);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD error = GetLastError();
        if (claim == FileClaim::CreateNew && (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS)) {
            throw FileExists(QStringLiteral("Cannot create \"%1\": %2")
                                 .arg(QDir::toNativeSeparators(path), errorText(error))
                                 .toStdString());
        }
        fail(QStringLiteral("Cannot open"), path, errorText(error));
    }
    return file;
}

} // namespace

void preparePrivateFile(const QString &path, FileClaim claim)
{
    CloseHandle(openForAppend(path, claim));
}

void appendToPrivateFile(const QString &path, const QByteArray &bytes)
{
    const HANDLE file = openForAppend(path, FileClaim::TakeOrCreate);
    DWORD written = 0;
    const bool wrote = WriteFile(file, bytes.constData(), DWORD(bytes.size()), &written, nullptr) != FALSE
                       && written == DWORD(bytes.size());
    const DWORD error = wrote ? 0 : GetLastError();
    CloseHandle(file);
    if (!wrote) {
        fail(QStringLiteral("Cannot write"), path, errorText(error ? error : ERROR_WRITE_FAULT));
    }
}

PrivateAppendFile::PrivateAppendFile(QString path) : _path(std::move(path)) {}

PrivateAppendFile::~PrivateAppendFile() = default;

void PrivateAppendFile::_close() {}

void PrivateAppendFile::append(const QByteArray &bytes)
{
    // Each record opens, writes and closes the file (no sync to the disk),
    // which keeps it whole after a crash of the process.
    appendToPrivateFile(_path, bytes);
}

struct PrivateFileWriter::State
{
    QString path;
    bool flush = true;
    OwnerOnlyFileWriter file;
};

PrivateFileWriter::PrivateFileWriter(const QString &path, FileDurability durability)
    : _state(std::make_unique<State>())
{
    _state->path = path;
    _state->flush = durability == FileDurability::Synced;
    if (const DWORD error = _state->file.open(nativePath(path))) {
        fail(QStringLiteral("Cannot open"), path, errorText(error));
    }
}

// A writer dropped without commit() removes its new file.
PrivateFileWriter::~PrivateFileWriter() = default;

void PrivateFileWriter::write(QByteArrayView bytes)
{
    if (const DWORD error = _state->file.write(bytes.data(), std::size_t(bytes.size()))) {
        fail(QStringLiteral("Cannot write"), _state->path, errorText(error));
    }
}

void PrivateFileWriter::commit()
{
    if (const DWORD error = _state->file.commit(_state->flush)) {
        fail(QStringLiteral("Cannot save"), _state->path, errorText(error));
    }
}

bool makePrivateFolders(const QString &path)
{
    const QString folder = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    if (QFileInfo(folder).isDir()) {
        return true;
    }
    // The missing folders, outermost first, each made owner-only.
    QStringList missing;
    for (QString at = folder; !at.isEmpty() && !QFileInfo::exists(at); at = QFileInfo(at).path()) {
        if (!missing.isEmpty() && missing.first() == at) {
            break; // the root
        }
        missing.prepend(at);
    }
    for (const QString &each : std::as_const(missing)) {
        const DWORD error = createOwnerOnlyFolder(nativePath(each));
        if (error != 0 && error != ERROR_ALREADY_EXISTS) {
            return false;
        }
    }
    return QFileInfo(folder).isDir();
}

bool isOwnPrivateFolder(const QString &path)
{
    const QFileInfo folder(path);
    return folder.isDir() && !folder.isSymLink() && !folder.isJunction();
}
