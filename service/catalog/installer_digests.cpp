#include "service/catalog/installer_digests.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <array>
#include <fstream>
#include <memory>

namespace varnu::catalog {

namespace {

using json = nlohmann::ordered_json;

struct DigestContext
{
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context{EVP_MD_CTX_new(), &EVP_MD_CTX_free};

    DigestContext()
    {
        if (!context || EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) {
            throw std::runtime_error("SHA-256 is not available");
        }
    }
    void add(const char *data, std::size_t length) { EVP_DigestUpdate(context.get(), data, length); }
    std::string hex()
    {
        std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
        unsigned int length = 0;
        EVP_DigestFinal_ex(context.get(), digest.data(), &length);
        static const char digits[] = "0123456789abcdef";
        std::string text;
        for (unsigned int i = 0; i < length; ++i) {
            text += digits[digest[i] >> 4];
            text += digits[digest[i] & 0xF];
        }
        return text;
    }
};

} // namespace

std::optional<std::string> fileSha256(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    DigestContext digest;
    std::array<char, 1 << 16> buffer{};
    while (in) {
        in.read(buffer.data(), buffer.size());
        digest.add(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    if (in.bad()) {
        return std::nullopt;
    }
    return digest.hex();
}

std::string sha256Hex(const std::string &bytes)
{
    DigestContext digest;
    digest.add(bytes.data(), bytes.size());
    return digest.hex();
}

std::optional<std::string> servedInstallerName(const std::string &url)
{
    // scheme://authority/path?query#fragment: the path alone.
    const std::size_t scheme = url.find("://");
    if (scheme == std::string::npos) {
        return std::nullopt;
    }
    const std::size_t pathStart = url.find('/', scheme + 3);
    if (pathStart == std::string::npos) {
        return std::nullopt;
    }
    const std::string path = url.substr(pathStart, url.find_first_of("?#", pathStart) - pathStart);
    static const std::string prefix = "/downloads/";
    if (path.rfind(prefix, 0) != 0) {
        return std::nullopt;
    }
    std::string name = path.substr(prefix.size());
    if (name.empty() || name.find('/') != std::string::npos) {
        return std::nullopt;
    }
    return name;
}

std::string withInstallerDigests(const std::string &catalog,
                                 const std::function<std::optional<std::string>(const std::string &name)> &digestOf)
{
    json entries = json::parse(catalog, nullptr, false);
    if (entries.is_discarded() || !entries.is_array()) {
        return catalog;
    }
    bool added = false;
    for (json &entry : entries) {
        if (!entry.is_object() || entry.contains("sha256")) {
            continue;
        }
        const auto url = entry.find("autoUpdateUrl");
        if (url == entry.end() || !url->is_string()) {
            continue;
        }
        const std::optional<std::string> name = servedInstallerName(url->get<std::string>());
        if (!name) {
            continue;
        }
        if (const std::optional<std::string> digest = digestOf(*name)) {
            entry["sha256"] = *digest;
            added = true;
        }
    }
    return added ? entries.dump(2, ' ', false, json::error_handler_t::replace) + "\n" : catalog;
}

std::optional<std::string> DigestCache::digestOf(const std::filesystem::path &file)
{
    const std::lock_guard<std::mutex> lock(_mutex);
    std::error_code error;
    const std::uintmax_t size = std::filesystem::file_size(file, error);
    if (error) {
        return std::nullopt;
    }
    const std::filesystem::file_time_type modified = std::filesystem::last_write_time(file, error);
    if (error) {
        return std::nullopt;
    }
    if (const auto found = _entries.find(file); found != _entries.end() && found->second.size == size
                                                && found->second.modified == modified) {
        return found->second.digest;
    }
    const std::optional<std::string> digest = fileSha256(file);
    if (digest) {
        _entries[file] = Entry{size, modified, *digest};
    }
    return digest;
}

} // namespace varnu::catalog
