#include "service/core/settings.h"

#include "service/core/codec.h"

#include <arpa/inet.h>

#include <array>
#include <fstream>
#include <functional>
#include <sstream>
#include <vector>

namespace varnu::service {

namespace {

enum Scope : unsigned { kServe = 1, kAddUser = 2, kListUsers = 4, kDisableUser = 8, kAll = 15 };

struct Option
{
    const char *name;
    const char *value;  // nullptr for a switch
    const char *help;
    unsigned scope;
    bool inConfig;
    std::function<void(Settings &, const std::string &)> apply;
};

int number(const std::string &name, const std::string &text, int lowest, int highest)
{
    try {
        std::size_t used = 0;
        const long value = std::stol(text, &used);
        if (used == text.size() && value >= lowest && value <= highest) {
            return static_cast<int>(value);
        }
    } catch (const std::exception &) {
    }
    throw UsageError("--" + name + " needs a whole number from " + std::to_string(lowest) + " to " +
                     std::to_string(highest) + ", not \"" + text + "\"");
}

bool boolean(const std::string &name, const std::string &text)
{
    const std::string lower = asciiLower(text);
    if (lower == "true" || lower == "yes" || lower == "on" || lower == "1") {
        return true;
    }
    if (lower == "false" || lower == "no" || lower == "off" || lower == "0") {
        return false;
    }
    throw UsageError(name + " needs true or false, not \"" + text + "\"");
}

void listen(Settings &settings, const std::string &text)
{
    const auto colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) {
        throw UsageError("--listen needs HOST:PORT, e.g. 127.0.0.1:8443, not \"" + text + "\"");
    }
    std::string host = text.substr(0, colon);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    }
    settings.listenHost = host;
    settings.listenPort = static_cast<unsigned short>(number("listen", text.substr(colon + 1), 0, 65535));
}

void url(const std::string &name, std::string &target, const std::string &text)
{
    if (text.rfind("http://", 0) != 0 && text.rfind("https://", 0) != 0) {
        throw UsageError("--" + name + " needs an http:// or https:// URL, not \"" + text + "\"");
    }
    target = text;
    while (target.size() > 8 && target.back() == '/') {
        target.pop_back();
    }
}

void database(Settings &settings, const std::string &text)
{
    // The value is not repeated in the message: it may hold a password.
    if (text.rfind("postgresql://", 0) != 0 && text.rfind("postgres://", 0) != 0) {
        throw UsageError("--database needs a postgresql:// URL");
    }
    settings.database = text;
}

const std::vector<Option> &options()
{
    static const std::vector<Option> all = {
        {"state", "DIR", "The state folder: database, signing key, TLS files, config file (created owner-only).", kAll,
         false, [](Settings &s, const std::string &v) { s.state = v; }},
        {"listen", "HOST:PORT", "Address to serve on (default 127.0.0.1:8443; port 0 picks a free one).", kServe, true,
         listen},
        {"tls-cert", "FILE", "Server certificate chain (PEM); default: a CA and certificate of the service's own.",
         kServe, true, [](Settings &s, const std::string &v) { s.tlsCert = v; }},
        {"tls-key", "FILE", "Private key of --tls-cert (PEM).", kServe, true,
         [](Settings &s, const std::string &v) { s.tlsKey = v; }},
        {"public-url", "URL", "The address clients use (https://HOST[:PORT]); default: the request's Host.", kServe,
         true, [](Settings &s, const std::string &v) { url("public-url", s.publicUrl, v); }},
        {"model-url", "URL",
         "OpenAI-compatible API base, e.g. http://127.0.0.1:11434/v1 (Ollama); may be given more than once: calls are "
         "spread over the servers, and one that fails is skipped for a while.",
         kServe, true,
         [](Settings &s, const std::string &v) {
             std::string base;
             url("model-url", base, v);
             s.modelUrls.push_back(base);
         }},
        {"model", "NAME", "Chat model (default: the first the model server lists).", kServe, true,
         [](Settings &s, const std::string &v) { s.model = v; }},
        {"vision-model", "NAME", "Model for screenshots (default: the chat model).", kServe, true,
         [](Settings &s, const std::string &v) { s.visionModel = v; }},
        {"model-timeout", "SECONDS", "How long a model call may take (default 50).", kServe, true,
         [](Settings &s, const std::string &v) { s.modelTimeoutSeconds = number("model-timeout", v, 1, 3600); }},
        {"system-prompt", "TEXT", "The system message sent before every conversation.", kServe, true,
         [](Settings &s, const std::string &v) { s.systemPrompt = v; }},
        {"search-tool", "TYPE|JSON", "Tool offered when the program asks for search, e.g. web_search (default: none).",
         kServe, true, [](Settings &s, const std::string &v) { s.searchTool = v; }},
        {"downloads", "DIR", "Folder served under /downloads/ (the update catalog _versions.json and installers).",
         kServe, true, [](Settings &s, const std::string &v) { s.downloads = v; }},
        {"open-registration", nullptr, "Anyone may create an account on the sign-in page.", kServe, true,
         [](Settings &s, const std::string &v) { s.openRegistration = boolean("open-registration", v); }},
        {"token-life", "SECONDS", "How long an id token is valid (default 3600).", kServe, true,
         [](Settings &s, const std::string &v) { s.tokenLifeSeconds = number("token-life", v, 10, 7 * 24 * 3600); }},
        {"refresh-token-life", "SECONDS", "How long an unused refresh token is valid (default 2592000, 30 days).", kServe,
         true,
         [](Settings &s, const std::string &v) {
             s.refreshTokenLifeSeconds = number("refresh-token-life", v, 60, 365 * 24 * 3600);
         }},
        {"refresh-reuse-grace", "SECONDS",
         "A refresh token presented again this soon after its use gets new tokens instead of revoking the sign-in "
         "(two calls refreshing at once; default 10, 0 for none).",
         kServe, true,
         [](Settings &s, const std::string &v) { s.refreshReuseGraceSeconds = number("refresh-reuse-grace", v, 0, 300); }},
        {"rate-limit", "N", "AI calls per account and minute (default 60; 0: no limit).", kServe, true,
         [](Settings &s, const std::string &v) { s.rateLimitPerMinute = number("rate-limit", v, 0, 1000000); }},
        {"threads", "N", "Threads that run the service's event loop (default 2).", kServe, true,
         [](Settings &s, const std::string &v) { s.threads = number("threads", v, 1, 64); }},
        {"database", "URL",
         "A PostgreSQL database shared by several instances, postgresql://USER@HOST[:PORT]/NAME (the password from "
         "~/.pgpass or PGPASSWORD, not the URL); default: DIR/varnu-service.db.",
         kAll, true, database},
        {"signing-key", "FILE",
         "A 32-byte key file for the signed tokens, the same on every instance; given twice, the first signs and both "
         "are accepted (rotation). Default: DIR/signing.key, made on the first start.",
         kServe, true, [](Settings &s, const std::string &v) { s.signingKeys.push_back(v); }},
        {"behind-proxy", nullptr,
         "Serve plain HTTP to a reverse proxy that ends TLS (nginx), only on a loopback or private address; the "
         "client's address is the last one of X-Forwarded-For.",
         kServe, true, [](Settings &s, const std::string &v) { s.behindProxy = boolean("behind-proxy", v); }},
        {"email", "E", "The account's e-mail address.", kAddUser | kDisableUser, false,
         [](Settings &s, const std::string &v) { s.email = v; }},
        {"name", "N", "The account holder's name.", kAddUser, false,
         [](Settings &s, const std::string &v) { s.name = v; }},
    };
    return all;
}

const Option *find(const std::string &name)
{
    for (const Option &option : options()) {
        if (name == option.name) {
            return &option;
        }
    }
    return nullptr;
}

unsigned scopeOf(Command command)
{
    switch (command) {
    case Command::serve: return kServe;
    case Command::addUser: return kAddUser;
    case Command::listUsers: return kListUsers;
    case Command::disableUser: return kDisableUser;
    case Command::help: break;
    }
    return kAll;
}

} // namespace

bool isLoopbackOrPrivateAddress(const std::string &address)
{
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) {
        const unsigned a = bytes[0];
        const unsigned b = bytes[1];
        return a == 127 || a == 10 || (a == 172 && b >= 16 && b <= 31) || (a == 192 && b == 168);
    }
    if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
        const std::array<unsigned char, 16> loopback{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        return bytes == loopback || (bytes[0] & 0xfe) == 0xfc;
    }
    return false;
}

std::string defaultSystemPrompt()
{
    return "You are V\u0101rnu, a helpful desktop assistant. Answer in the language of the question, clearly and "
           "concisely, in Markdown.";
}

std::string helpText()
{
    std::ostringstream out;
    out << "varnu-service: the Varnu service host (HTTPS; sign-in, tokens and AI calls relayed to an\n"
           "OpenAI-compatible model server).\n\n"
           "Usage:\n"
           "  varnu-service serve --state DIR [options]\n"
           "  varnu-service add-user --state DIR --email E --name N     (password: one line on standard input)\n"
           "  varnu-service list-users --state DIR\n"
           "  varnu-service disable-user --state DIR --email E\n\n"
           "Options (serve's can also be set in DIR/varnu-service.conf as \"name = value\"; flags win):\n";
    for (const Option &option : options()) {
        std::string left = std::string("  --") + option.name + (option.value ? std::string(" ") + option.value : "");
        if (left.size() < 30) {
            left.resize(30, ' ');
        } else {
            left += "\n" + std::string(30, ' ');
        }
        out << left << option.help << "\n";
    }
    out << "\nThe model server's API key is read from the environment variable VARNU_MODEL_API_KEY only.\n";
    return out.str();
}

void applyConfigText(Settings &settings, const std::string &text, const std::string &fileName,
                     const std::set<std::string> *fromCommandLine)
{
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        const std::string trimmed = trim(line);
        if (trimmed.empty() || trimmed.front() == '#') {
            continue;
        }
        const auto equals = trimmed.find('=');
        const std::string where = fileName + ":" + std::to_string(number) + ": ";
        if (equals == std::string::npos) {
            throw UsageError(where + "expected \"name = value\"");
        }
        const std::string key = trim(trimmed.substr(0, equals));
        const std::string value = trim(trimmed.substr(equals + 1));
        const Option *option = find(key);
        if (!option || !option->inConfig) {
            throw UsageError(where + "unknown setting \"" + key + "\"");
        }
        if (fromCommandLine && fromCommandLine->count(key)) {
            continue;  // the command line wins
        }
        try {
            option->apply(settings, value);
        } catch (const UsageError &error) {
            throw UsageError(where + error.what());
        }
    }
}

Settings parseSettings(int argc, const char *const *argv)
{
    Settings settings;
    if (argc < 2) {
        throw UsageError("a command is needed: serve, add-user, list-users or disable-user");
    }
    const std::string command = argv[1];
    if (command == "--help" || command == "-h" || command == "help") {
        return settings;
    }
    if (command == "serve") {
        settings.command = Command::serve;
    } else if (command == "add-user") {
        settings.command = Command::addUser;
    } else if (command == "list-users") {
        settings.command = Command::listUsers;
    } else if (command == "disable-user") {
        settings.command = Command::disableUser;
    } else {
        throw UsageError("unknown command \"" + command + "\" (serve, add-user, list-users, disable-user)");
    }
    std::set<std::string> given;
    for (int i = 2; i < argc; ++i) {
        std::string argument = argv[i];
        if (argument == "--help" || argument == "-h") {
            settings.command = Command::help;
            return settings;
        }
        if (argument.rfind("--", 0) != 0) {
            throw UsageError("unexpected argument \"" + argument + "\"");
        }
        std::string name = argument.substr(2);
        std::optional<std::string> value;
        if (const auto equals = name.find('='); equals != std::string::npos) {
            value = name.substr(equals + 1);
            name = name.substr(0, equals);
        }
        const Option *option = find(name);
        if (!option || !(option->scope & scopeOf(settings.command))) {
            throw UsageError("unknown option --" + name + " for " + command);
        }
        if (!option->value) {
            option->apply(settings, value.value_or("true"));
        } else {
            if (!value) {
                if (i + 1 >= argc) {
                    throw UsageError("--" + name + " needs a value (" + option->value + ")");
                }
                value = argv[++i];
            }
            option->apply(settings, *value);
        }
        given.insert(name);
    }
    if (settings.state.empty()) {
        throw UsageError("--state DIR is required");
    }
    if ((settings.command == Command::addUser || settings.command == Command::disableUser) && settings.email.empty()) {
        throw UsageError("--email is required");
    }
    if (settings.command == Command::addUser && trim(settings.name).empty()) {
        throw UsageError("--name is required");
    }
    if (settings.command == Command::serve) {
        const std::filesystem::path config = settings.state / "varnu-service.conf";
        std::ifstream in(config, std::ios::binary);
        if (in) {
            std::ostringstream text;
            text << in.rdbuf();
            applyConfigText(settings, text.str(), config.string(), &given);
        }
        if (settings.tlsCert.empty() != settings.tlsKey.empty()) {
            throw UsageError("--tls-cert and --tls-key go together");
        }
        if (settings.behindProxy && !isLoopbackOrPrivateAddress(settings.listenHost)) {
            throw UsageError("--behind-proxy serves plain HTTP, so only on a loopback or private address (127.0.0.1, "
                             "10.x, 172.16-31.x, 192.168.x, ::1, fc00::/7), not on \"" + settings.listenHost +
                             "\": let the proxy listen publicly");
        }
        if (settings.behindProxy && !settings.tlsCert.empty()) {
            throw UsageError("--behind-proxy serves plain HTTP: the proxy holds the certificate, not --tls-cert");
        }
        if (settings.signingKeys.size() > 2) {
            throw UsageError("--signing-key may be given twice at most: the new key and the one being phased out");
        }
        if (!settings.database.empty() && settings.signingKeys.empty()) {
            throw UsageError("with --database every instance must sign with the same key: give --signing-key FILE "
                             "(32 random bytes, e.g. head -c 32 /dev/urandom > FILE)");
        }
        if (settings.systemPrompt.empty()) {
            settings.systemPrompt = defaultSystemPrompt();
        }
    }
    return settings;
}

} // namespace varnu::service
