#pragma once

// The service itself: the routes of the program's protocol (sign-in pages,
// tokens, the AI calls, the avatar, the downloads) on the HTTP layer, over
// the store and the model connection.

#include "service/catalog/installer_digests.h"
#include "service/core/crypto.h"
#include "service/core/settings.h"
#include "service/core/tokens.h"
#include "service/host/model_connection.h"
#include "service/net/http_server.h"
#include "service/store/limits.h"
#include "service/store/store.h"

#include <boost/asio/thread_pool.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <map>
#include <optional>
#include <vector>

namespace varnu::service {

class ServiceHost
{
public:
    struct Options
    {
        Settings settings;
        // 32 bytes each: the first signs, every one is accepted.
        std::vector<std::string> signingKeys;
        std::string modelApiKey;
        PasswordCost passwordCost = PasswordCost::interactive();
        // The clock, seconds since 1970; tests move it.
        std::function<std::int64_t()> now;
    };

    ServiceHost(Options options, Store &store);
    ~ServiceHost();

    boost::asio::awaitable<Reply> handle(Request &request, const Peer &peer);

    ModelConnection &model() { return _model; }

private:
    boost::asio::awaitable<Reply> _route(Request &request, const Peer &peer);

    // Sign-in pages.
    // A form posted by one of them, with its token checked for the step
    // ("signin", "register", "consent") against the page's cookie and port.
    struct PostedForm
    {
        std::map<std::string, std::string> fields;
        int port = 0;
        std::string nonce;
        std::int64_t now = 0;
        FormClaims claims;

        // The field's value, or an empty text when it was not sent.
        std::string field(const char *name) const;
    };
    std::optional<PostedForm> _postedForm(const Request &request, const char *step) const;
    Reply _signInStart(const Request &request, bool registration);
    boost::asio::awaitable<Reply> _signIn(const Request &request, const Peer &peer);
    boost::asio::awaitable<Reply> _createAccount(const Request &request);
    Reply _consent(const Request &request);

    // Tokens and identity.
    Reply _refresh(const Request &request);
    Reply _userInfo(const Request &request, const Account &account);
    Reply _avatar(const std::string &path);
    nlohmann::ordered_json _identity(const Request &request, const Account &account) const;

    // The AI calls.
    boost::asio::awaitable<Reply> _generate(const Request &request, bool titleOnly);
    boost::asio::awaitable<Reply> _predict();
    boost::asio::awaitable<Reply> _analyze(const Request &request);

    Reply _download(const std::string &path);
    // The catalog file, its entries given the SHA-256 of the installers
    // served beside it.
    Reply _catalog(const std::filesystem::path &file);

    // The account of a valid id token, or the 401 answer.
    std::optional<Account> _authenticate(const Request &request, Reply &refusal);
    std::string _publicBase(const Request &request) const;
    boost::asio::awaitable<bool> _checkPassword(std::string password, std::string hash);
    boost::asio::awaitable<std::string> _hash(std::string password);
    std::string _issueSignIn(std::int64_t accountId, const std::string &email, std::string &refreshToken);

    Options _options;
    Store &_store;
    TokenSigner _signer;
    RateLimiter _rateLimiter;
    SignInThrottle _throttle;
    ModelConnection _model;
    // Password hashes take tens of milliseconds and much memory: they run
    // here, not on the threads that serve connections.
    boost::asio::thread_pool _hashPool{2};
    catalog::DigestCache _installerDigests;
    std::once_flag _dummyOnce;
    std::string _dummyHash;
};

// The body limit for a request with this head: 32 MiB for a screenshot, 64
// KiB for the sign-in forms and the refresh, 8 MiB for everything else.
std::uint64_t bodyLimitFor(const RequestHead &head);

// The client a request comes from: the connection's far end or, behind a
// proxy, the last address of its X-Forwarded-For.
Peer clientOf(const Request &request, const Peer &peer, bool behindProxy);

} // namespace varnu::service
