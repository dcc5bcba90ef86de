#pragma once

// The SHA-256 of the installers a host serves under /downloads/, published
// in the update catalog it serves, so the program can check the file it
// downloaded before it runs it.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace varnu::catalog {

// The SHA-256 of a file, as 64 lower-case hexadecimal digits; none when it
// cannot be read.
std::optional<std::string> fileSha256(const std::filesystem::path &file);

// The SHA-256 of bytes, as 64 lower-case hexadecimal digits.
std::string sha256Hex(const std::string &bytes);

// The installer name an entry's URL gives when its path is
// "/downloads/<name>" (the query and fragment dropped); none otherwise.
std::optional<std::string> servedInstallerName(const std::string &url);

// The catalog text with "sha256" added to every entry that has no such key
// and whose "autoUpdateUrl" names an installer the host serves
// (servedInstallerName); digestOf gives that installer's SHA-256, or none
// when the host serves no such file. A catalog that is not a JSON array of
// objects, or that gains nothing, is returned as it is.
std::string withInstallerDigests(const std::string &catalog,
                                 const std::function<std::optional<std::string>(const std::string &name)> &digestOf);

// File digests kept while a file's size and modification time stay the
// same, so a large installer is read once and not at every catalog request.
// Safe to use from several threads.
class DigestCache
{
public:
    std::optional<std::string> digestOf(const std::filesystem::path &file);

private:
    struct Entry
    {
        std::uintmax_t size = 0;
        std::filesystem::file_time_type modified;
        std::string digest;
    };
    std::mutex _mutex;
    std::map<std::filesystem::path, Entry> _entries;
};

} // namespace varnu::catalog
