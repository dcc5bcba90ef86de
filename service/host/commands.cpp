#include "service/host/commands.h"

#include "service/core/codec.h"
#include "service/core/crypto.h"
#include "service/host/service_host.h"
#include "service/net/http_server.h"
#include "service/store/postgres_store.h"
#include "service/store/sqlite_store.h"
#include "service/tls/certificate_authority.h"

#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include <openssl/ssl.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

namespace varnu::service {

namespace fs = std::filesystem;

namespace {

std::int64_t nowSeconds()
{
    return static_cast<std::int64_t>(std::time(nullptr));
}

fs::path databasePath(const Settings &settings)
{
    return settings.state / "varnu-service.db";
}

std::shared_ptr<asio::ssl::context> serverTls(const Settings &settings, std::ostream &out)
{
    if (!settings.tlsCert.empty()) {
        auto tls = makeServerTlsContext();
        tls->use_certificate_chain_file(settings.tlsCert);
        tls->use_private_key_file(settings.tlsKey, asio::ssl::context::pem);
        return tls;
    }
    const tls::ServerIdentity identity = tls::loadOrCreateServerIdentity(settings.state);
    auto tls = makeServerTlsContext(identity.serverCertificatePem + identity.caCertificatePem, identity.serverKeyPem);
    out << "varnu-service CA certificate: " << identity.caCertificatePath.string() << " (trust it with VARNU_EXTRA_CA_FILE)\n";
    return tls;
}

std::mutex logMutex;

void logExchange(const ExchangeRecord &record)
{
    std::lock_guard lock(logMutex);
    std::fprintf(stderr, "%s %s %u %.1f ms\n", record.method.c_str(), record.path.c_str(), record.status, record.milliseconds);
}

std::string readSigningKey(const fs::path &file)
{
    std::ifstream in(file, std::ios::binary);
    if (!in) {
        throw std::runtime_error("could not read the signing key " + file.string());
    }
    std::string key((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (key.size() != 32) {
        throw std::runtime_error(file.string() + " is not a signing key of 32 bytes");
    }
    return key;
}

} // namespace

std::unique_ptr<Store> openStore(const Settings &settings, int connections)
{
    if (!settings.database.empty()) {
        return std::make_unique<PostgresStore>(settings.database, connections);
    }
    return std::make_unique<SqliteStore>(databasePath(settings));
}

std::vector<std::string> signingKeys(const Settings &settings)
{
    if (settings.signingKeys.empty()) {
        return {loadOrCreateSigningKey(settings.state)};
    }
    // Shared keys are made once by the administrator, never here: each
    // instance making its own would refuse the others' tokens.
    std::vector<std::string> keys;
    for (const std::string &file : settings.signingKeys) {
        keys.push_back(readSigningKey(file));
    }
    return keys;
}

void prepareStateFolder(const fs::path &folder)
{
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) {
        throw std::runtime_error("could not create the state folder " + folder.string() + ": " + error.message());
    }
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    if (error) {
        throw std::runtime_error("could not make the state folder owner-only: " + error.message());
    }
}

std::string loadOrCreateSigningKey(const fs::path &folder)
{
    const fs::path file = folder / "signing.key";
    if (fs::exists(file)) {
        return readSigningKey(file);
    }
    const std::string key = randomBytes(32);
    const fs::path temporary = folder / "signing.key.new";
    {
        const mode_t old = ::umask(077);
        std::ofstream outFile(temporary, std::ios::binary | std::ios::trunc);
        ::umask(old);
        outFile << key;
        outFile.flush();
        if (!outFile) {
            throw std::runtime_error("could not write " + temporary.string());
        }
    }
    fs::permissions(temporary, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    fs::rename(temporary, file);
    return key;
}

int serve(const Settings &settings, std::ostream &out, std::ostream &err)
{
    raiseOpenFileLimit();
    prepareStateFolder(settings.state);
    // One connection for each thread that may call the store at once.
    const std::unique_ptr<Store> openedStore = openStore(settings, settings.threads);
    Store &store = *openedStore;
    if (!settings.database.empty()) {
        out << "varnu-service database: " << PostgresStore::shownUrl(settings.database) << "\n";
    }
    ServiceHost::Options options;
    options.settings = settings;
    options.signingKeys = signingKeys(settings);
    if (const char *key = std::getenv("VARNU_MODEL_API_KEY")) {
        options.modelApiKey = key;
    }
    ServiceHost host(options, store);

    asio::io_context io(settings.threads);
    ServerOptions serverOptions;
    serverOptions.host = settings.listenHost;
    serverOptions.port = settings.listenPort;
    // Behind a proxy that ends TLS the service speaks plain HTTP, on the
    // loopback or private address the settings allowed only.
    if (!settings.behindProxy) {
        serverOptions.tls = serverTls(settings, out);
    }
    serverOptions.bodyLimit = bodyLimitFor;
    serverOptions.log = logExchange;
    HttpServer server(io, serverOptions, [&host](Request &request, const Peer &peer) { return host.handle(request, peer); });
    server.start();

    if (host.model().configured()) {
        out << "varnu-service model server" << (settings.modelUrls.size() > 1 ? "s: " : ": ") << host.model().baseUrls()
            << (settings.model.empty() ? " (its first listed model)" : " (" + settings.model + ")")
            << (options.modelApiKey.empty() ? "" : ", with the API key from VARNU_MODEL_API_KEY") << "\n";
    } else {
        out << "varnu-service: " << ModelConnection::notConnectedNotice() << "\n";
    }
    const std::string shownHost =
        settings.listenHost.find(':') != std::string::npos ? "[" + settings.listenHost + "]" : settings.listenHost;
    out << "varnu-service listening on " << (settings.behindProxy ? "http://" : "https://") << shownHost << ":" << server.port() << std::endl;

    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code &, int) {
        server.stop();
        io.stop();
    });
    std::vector<std::thread> threads;
    for (int i = 1; i < settings.threads; ++i) {
        threads.emplace_back([&io] { io.run(); });
    }
    io.run();
    for (std::thread &thread : threads) {
        thread.join();
    }
    (void)err;
    return 0;
}

int addUser(const Settings &settings, std::istream &in, std::ostream &out, std::ostream &err)
{
    const std::string email = asciiLower(trim(settings.email));
    if (email.find('@') == std::string::npos || email.find_first_of(" \t") != std::string::npos) {
        err << "varnu-service: \"" << settings.email << "\" is not an e-mail address\n";
        return 2;
    }
    std::string password;
    if (!std::getline(in, password)) {
        err << "varnu-service: give the password as one line on standard input\n";
        return 2;
    }
    if (!password.empty() && password.back() == '\r') {
        password.pop_back();
    }
    if (password.size() < 8) {
        err << "varnu-service: the password needs at least 8 characters\n";
        return 2;
    }
    prepareStateFolder(settings.state);
    const std::unique_ptr<Store> store = openStore(settings, 1);
    try {
        const Account account =
            store->createAccount(email, trim(settings.name), hashPassword(password, PasswordCost::interactive()), randomToken(16),
                                nowSeconds());
        out << "Added " << account.email << (account.administrator ? " (the administrator)" : "") << "\n";
        return 0;
    } catch (const AccountExists &) {
        err << "varnu-service: an account for " << email << " exists already\n";
        return 1;
    }
}

int listUsers(const Settings &settings, std::ostream &out, std::ostream &err)
{
    (void)err;
    prepareStateFolder(settings.state);
    const std::unique_ptr<Store> store = openStore(settings, 1);
    for (const Account &account : store->accounts()) {
        out << account.email << "\t" << account.name << "\t"
            << (account.disabled ? "disabled" : account.administrator ? "administrator" : "user") << "\n";
    }
    return 0;
}

int disableUser(const Settings &settings, std::ostream &out, std::ostream &err)
{
    prepareStateFolder(settings.state);
    const std::unique_ptr<Store> store = openStore(settings, 1);
    const std::string email = asciiLower(trim(settings.email));
    if (!store->disableAccount(email)) {
        err << "varnu-service: no account for " << email << "\n";
        return 1;
    }
    out << "Disabled " << email << "; its sign-ins are revoked\n";
    return 0;
}

} // namespace varnu::service
