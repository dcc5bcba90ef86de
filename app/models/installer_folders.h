#pragma once

#include <QString>

#include <optional>

// The folders downloaded installers are kept in: each a folder of the
// temporary folder named "varnuai_" and a unique suffix, created owner-only,
// holding the installer and, once the whole installer is on the disk, a
// record of what it is. At most one is kept per offered build: a later run
// offered the same build reuses it, and every other folder of ours (an
// older build's, a download that broke off, one without a record) is
// removed, unless a running copy of the program holds it.
namespace InstallerFolders {

inline const QString prefix = QStringLiteral("varnuai_");
// The record of a complete download, written last.
inline const QString recordName = QStringLiteral("varnuai-download.json");
// Held by the run that downloads into, or offers, the folder's installer.
inline const QString lockName = QStringLiteral("varnuai-download.lock");

// What a download is of: the installer of one catalog entry.
struct Installer
{
    qint64 build = 0;
    QString version;
    QString url;       // without its query or fragment, which may change between runs
    QString fileName;  // the installer's name inside the folder

    bool operator==(const Installer &) const = default;
};

// The installer an entry's URL names; the query and fragment are dropped
// from the URL, as a signed link's query may differ at every fetch.
Installer installerOf(qint64 build, const QString &version, const QString &url, const QString &fileName);

// Whether the name is one of the folder's own files, which an installer
// must not be named after.
bool isReservedName(const QString &name);

// Goes through the folders named "varnuai_*" in the temporary folder and
// keeps only what is wanted: the path of the first complete download of
// the wanted installer (its record names it and its file has the recorded
// length) is returned and that folder kept; every other folder of ours is
// removed. A folder is ours when it is a folder itself (no link) of the
// current user that nobody else may enter and holds nothing but files;
// anything else is left alone, as is a folder whose lock a running copy
// of the program holds. With no installer wanted, nothing is kept.
std::optional<QString> keepOnly(const QString &temporaryFolder, const std::optional<Installer> &wanted);

// Records in the folder that its installer is complete, with the length of
// the file: written atomically, after the installer itself is on the disk.
// Throws std::runtime_error when it cannot be written.
void recordComplete(const QString &folder, const Installer &installer, qint64 length);

} // namespace InstallerFolders
