#pragma once

// The command line and the config file (DIR/varnu-service.conf: "key =
// value" lines, the flags' names without the dashes; flags win).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>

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
    std::string modelUrl;   // an OpenAI-compatible base URL, e.g. http://127.0.0.1:11434/v1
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

} // namespace varnu::service
