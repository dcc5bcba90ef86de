#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
#include <stdexcept>

// Appends bytes to a file that only the current user may read and write,
// creating it when missing, and flushes before returning. On POSIX systems
// the file is never opened through a symbolic link and must belong to the
// current user, so a file planted in a shared folder by someone else is
// refused. Throws std::runtime_error with the reason on failure.
void appendToPrivateFile(const QString &path, const QByteArray &bytes);

// Appends records to one private file as appendToPrivateFile does, but
// keeps the file open between records and does not wait for the disk: each
// record is one write to a descriptor opened for appending, so a crash of
// the process keeps every record written before it (the kernel has them),
// and only a crash of the whole machine may lose the last ones. When the
// name no longer leads to the open file (removed, replaced, a link put in
// its place) the next record opens the path again, with the same checks.
// append() throws std::runtime_error with the reason on failure.
class PrivateAppendFile
{
public:
    explicit PrivateAppendFile(QString path);
    ~PrivateAppendFile();
    PrivateAppendFile(const PrivateAppendFile &) = delete;
    PrivateAppendFile &operator=(const PrivateAppendFile &) = delete;

    void append(const QByteArray &bytes);

private:
    void _close();

    QString _path;
    int _fd = -1;
    unsigned long long _device = 0;
    unsigned long long _inode = 0;
};

// How preparePrivateFile may come by its file: an existing file of the
// current user is taken as it is (appended to), or only a file it creates
// itself, never one that is there already.
enum class FileClaim { TakeOrCreate, CreateNew };

// Makes sure appendToPrivateFile can write to the path: opens the file,
// creating it owner-only when missing (with CreateNew only then: an
// existing entry of any kind, a dangling link included, fails), checks it
// as appendToPrivateFile does, and closes it again. Throws
// std::runtime_error with the reason on failure; FileExists when the name
// is taken and the claim was CreateNew.
void preparePrivateFile(const QString &path, FileClaim claim);

class FileExists : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Whether writePrivateFile waits until the bytes are on the disk before it
// puts the file in place. Unsynced suits throw-away copies (a debug
// screenshot), where a crash may lose the file but never leaves half of it.
enum class FileDurability { Synced, Unsynced };

// Writes a whole private file as writePrivateFile below does, given in
// pieces, so that it never needs to be in memory whole: the pieces go to a
// temporary file, which commit() puts in place. Until then the previous
// file stays as it was; a writer dropped without commit() (a throw on the way) removes its
// temporary file. Each call throws std::runtime_error on failure.
class PrivateFileWriter
{
public:
    // With Synced, commit() waits until the bytes are on the disk.
    explicit PrivateFileWriter(const QString &path, FileDurability durability = FileDurability::Synced);
    ~PrivateFileWriter();
    PrivateFileWriter(const PrivateFileWriter &) = delete;
    PrivateFileWriter &operator=(const PrivateFileWriter &) = delete;

    void write(QByteArrayView bytes);
    void commit();

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Writes a whole file that only the current user may read, replacing any
// previous file of that name atomically (a temporary file renamed over it).
// A symbolic link at the path is replaced, never followed; in a sticky
// shared folder (/tmp) a file that belongs to someone else cannot be
// replaced and the write fails. Throws std::runtime_error on failure.
inline void writePrivateFile(const QString &path, QByteArrayView bytes,
                             FileDurability durability = FileDurability::Synced)
{
    PrivateFileWriter writer(path, durability);
    writer.write(bytes);
    writer.commit();
}

// Creates the folder and any missing parents, each new one accessible to
// the current user only; folders that already exist are left as they are.
// True when the folder exists afterwards.
bool makePrivateFolders(const QString &path);

// Whether the path names a folder itself, not a link or junction to one,
// that belongs to the current user and that nobody else may enter (the
// folders makePrivateFolders and QTemporaryDir create). On Windows, where
// the temporary folder is the user's own, ownership and rights are not
// asked.
bool isOwnPrivateFolder(const QString &path);
