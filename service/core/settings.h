#pragma once

// The command line and the config file (DIR/varnu-service.conf: "key =
// value" lines, the flags' names without the dashes; flags win).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace varnu::service {

// Bad usage: printed with a hint to --help, exit code 2.
class UsageError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

enum class Command { help, serve, addUser, listUsers, disableUser };

struct Settings
{
    Command command = Command::help;
    std::filesystem::path state;
    std::string listenHost = "127.0.0.1";
    unsigned short listenPort = 8443;
    std::string tlsCert;
    std::string tlsKey;
    std::string publicUrl;  // e.g. https://varnu.example.org; empty: from the request's Host
    // OpenAI-compatible base URLs, e.g. http://127.0.0.1:11434/v1; calls are
    // spread over all of them.
    std::vector<std::string> modelUrls;
    std::string model;      // empty: the first model the server lists
    std::string visionModel;  // empty: the chat model
    int modelTimeoutSeconds = 50;
    std::string systemPrompt;
    std::string searchTool;  // a tool type ("web_search") or a JSON tool object; empty: none
    std::string downloads;
    bool openRegistration = false;
    int tokenLifeSeconds = 3600;
    int refreshTokenLifeSeconds = 30 * 24 * 3600;
    int refreshReuseGraceSeconds = 10;
    int rateLimitPerMinute = 60;
    int threads = 2;
    // A PostgreSQL connection URL (postgresql://...); empty: the SQLite file
    // in the state folder.
    std::string database;
    // Files of 32-byte signing keys shared by all instances: the first signs,
    // every one is accepted. Empty: DIR/signing.key, made on the first start.
    std::vector<std::string> signingKeys;
    // Plain HTTP for a reverse proxy that ends TLS, only on a loopback or
    // private address; the client's address comes from X-Forwarded-For.
    bool behindProxy = false;
    // add-user and disable-user
    std::string email;
    std::string name;
};

std::string defaultSystemPrompt();

// Reads the command line and, for serve, the config file in the state
// folder. Throws UsageError for bad usage (unknown flag or key, a missing or
// malformed value, a missing --state).
Settings parseSettings(int argc, const char *const *argv);

// Applies one "key = value" text of a config file; exposed for tests.
void applyConfigText(Settings &settings, const std::string &text, const std::string &fileName,
                     const std::set<std::string> *fromCommandLine);

std::string helpText();

// Whether a literal IPv4 or IPv6 address is a loopback address or one of the
// private ranges (10/8, 172.16/12, 192.168/16, fc00::/7), where plain HTTP
// behind a proxy may be served. Names and the unspecified address are not.
bool isLoopbackOrPrivateAddress(const std::string &address);

} // namespace varnu::service
