#include "app/models/installer_folders.h"

#include "host/platform/private_file.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QUrl>

#include <nlohmann/json.hpp>

using json = nlohmann::json;

namespace {

// A record is a few hundred bytes; anything far larger is not one.
constexpr qint64 maxRecordBytes = 64 * 1024;

// The entries of a folder of ours, or none when the folder is not ours:
// a folder of the current user that nobody else may enter, holding only
// files (no folder, no link).
std::optional<QFileInfoList> entriesOfOurs(const QString &folder)
{
    if (!isOwnPrivateFolder(folder)) {
        return std::nullopt;
    }
    const QFileInfoList entries =
        QDir(folder).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QFileInfo &entry : entries) {
        if (entry.isSymLink() || entry.isJunction() || !entry.isFile()) {
            return std::nullopt;
        }
    }
    return entries;
}

std::optional<json> readRecord(const QString &folder)
{
    QFile file(QDir(folder).filePath(InstallerFolders::recordName));
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxRecordBytes) {
        return std::nullopt;
    }
    json record = json::parse(file.readAll().toStdString(), nullptr, false);
    if (record.is_discarded() || !record.is_object()) {
        return std::nullopt;
    }
    return record;
}

// The path of the folder's installer when the folder holds a complete
// download of the wanted installer.
std::optional<QString> completeDownloadOf(const QString &folder, const InstallerFolders::Installer &wanted)
{
    const std::optional<json> record = readRecord(folder);
    if (!record) {
        return std::nullopt;
    }
    const auto text = [&](const char *key) {
        const auto found = record->find(key);
        return found != record->end() && found->is_string() ? QString::fromStdString(found->get<std::string>())
                                                             : QString();
    };
    const auto integer = [&](const char *key) -> std::optional<qint64> {
        const auto found = record->find(key);
        return found != record->end() && found->is_number_integer() ? std::optional(found->get<qint64>()) : std::nullopt;
    };
    const std::optional<qint64> build = integer("build");
    const std::optional<qint64> length = integer("length");
    const InstallerFolders::Installer recorded{build.value_or(-1), text("version"), text("url"), text("fileName")};
    if (!build || !length || recorded != wanted || InstallerFolders::isReservedName(recorded.fileName)) {
        return std::nullopt;
    }
    const QFileInfo installer(QDir(folder).filePath(recorded.fileName));
    if (installer.isSymLink() || !installer.isFile() || installer.size() != *length) {
        return std::nullopt;
    }
    return installer.filePath();
}

// Removes a folder of ours with the files in it, unless a running copy of
// the program holds its lock.
void removeUnlessHeld(const QString &folder, const QFileInfoList &entries)
{
    QLockFile lock(QDir(folder).filePath(InstallerFolders::lockName));
    lock.setStaleLockTime(0);  // only a lock whose program has ended is stale
    if (!lock.tryLock(0)) {
        return;
    }
    for (const QFileInfo &entry : entries) {
        if (entry.fileName() != InstallerFolders::lockName) {
            QFile::remove(entry.filePath());
        }
    }
    lock.unlock();
    QDir().rmdir(folder);
}

} // namespace

namespace InstallerFolders {

Installer installerOf(qint64 build, const QString &version, const QString &url, const QString &fileName)
{
    const QString plain = QUrl(url).adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment | QUrl::RemoveUserInfo).toString();
    return Installer{build, version, plain, fileName};
}

bool isReservedName(const QString &name)
{
    return name.compare(recordName, Qt::CaseInsensitive) == 0 || name.compare(lockName, Qt::CaseInsensitive) == 0;
}

std::optional<QString> keepOnly(const QString &temporaryFolder, const std::optional<Installer> &wanted)
{
    std::optional<QString> kept;
    const QDir temporary(temporaryFolder);
    const QStringList names =
        temporary.entryList({prefix + QLatin1Char('*')}, QDir::Dirs | QDir::Hidden | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QString &name : names) {
        const QString folder = temporary.filePath(name);
        const std::optional<QFileInfoList> entries = entriesOfOurs(folder);
        if (!entries) {
            continue;
        }
        if (!kept && wanted) {
            if (std::optional<QString> installer = completeDownloadOf(folder, *wanted)) {
                kept = std::move(installer);
                continue;
            }
        }
        removeUnlessHeld(folder, *entries);
    }
    return kept;
}

void recordComplete(const QString &folder, const Installer &installer, qint64 length)
{
    const json record = {{"build", installer.build},
                         {"version", installer.version.toStdString()},
                         {"url", installer.url.toStdString()},
                         {"fileName", installer.fileName.toStdString()},
                         {"length", length}};
    writePrivateFile(QDir(folder).filePath(recordName), QByteArray::fromStdString(record.dump()));
}

} // namespace InstallerFolders
