#include "service/host/service_host.h"

#include "service/catalog/installer_digests.h"
#include "service/core/avatar.h"
#include "service/core/chat_mapping.h"
#include "service/core/codec.h"
#include "service/core/loopback_redirect.h"
#include "service/core/multipart.h"
#include "service/host/sign_in_pages.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <regex>

namespace varnu::service {

namespace asio = boost::asio;
using json = nlohmann::ordered_json;

namespace {

constexpr const char *kCookie = "__Host-varnu-signin";
constexpr std::int64_t kFormLife = 15 * 60;
constexpr std::int64_t kConsentLife = 5 * 60;
constexpr std::size_t kShortestPassword = 8;
constexpr std::size_t kLongestPassword = 1024;

std::string dump(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

Reply jsonAnswer(unsigned status, const json &value)
{
    return jsonReply(status, dump(value));
}

Reply jsonError(unsigned status, const std::string &text)
{
    return jsonAnswer(status, json{{"error", text}});
}

Reply htmlAnswer(unsigned status, std::string html)
{
    Reply reply = textReply(status, "text/html; charset=utf-8", std::move(html));
    auto &response = std::get<StringResponse>(reply.message);
    // The pages load nothing; their forms post here, and the last one leads
    // to the program's listener on the loopback address.
    response.set("Content-Security-Policy",
                 "default-src 'none'; style-src 'unsafe-inline'; form-action 'self' http://127.0.0.1:*; "
                 "frame-ancestors 'none'; base-uri 'none'");
    response.set("X-Frame-Options", "DENY");
    response.set("Referrer-Policy", "no-referrer");
    response.set("X-Content-Type-Options", "nosniff");
    return reply;
}

std::string cookieValue(const Request &request, std::string_view name)
{
    const std::string_view header = request[http::field::cookie];
    std::size_t start = 0;
    while (start < header.size()) {
        const auto end = header.find(';', start);
        const std::string pair = trim(header.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        const auto equals = pair.find('=');
        if (equals != std::string::npos && pair.substr(0, equals) == name) {
            return pair.substr(equals + 1);
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return {};
}

// A cookie nonce is URL-safe base64 of 16 bytes.
bool plausibleNonce(const std::string &nonce)
{
    static const std::regex shape("^[A-Za-z0-9_-]{22}$");
    return std::regex_match(nonce, shape);
}

std::string normalisedEmail(const std::string &text)
{
    return asciiLower(trim(text));
}

bool plausibleEmail(const std::string &email)
{
    const auto at = email.find('@');
    return email.size() <= 254 && at != std::string::npos && at > 0 && at + 1 < email.size() &&
           email.find_first_of(" \t\r\n<>\"") == std::string::npos && email.find('@', at + 1) == std::string::npos &&
           isValidUtf8(email);
}

bool isFormBody(const Request &request)
{
    return asciiLower(request[http::field::content_type]).rfind("application/x-www-form-urlencoded", 0) == 0;
}

json parseJsonBody(const Request &request)
{
    try {
        return json::parse(request.body());
    } catch (const json::exception &error) {
        throw ProtocolError(std::string("The body is not JSON: ") + error.what());
    }
}

asio::awaitable<bool> verifyOnPool(std::string password, std::string hash)
{
    co_return verifyPassword(password, hash);
}

asio::awaitable<std::string> hashOnPool(std::string password, PasswordCost cost)
{
    co_return hashPassword(password, cost);
}

} // namespace

std::uint64_t bodyLimitFor(const RequestHead &head)
{
    const std::string path = targetPath(head.target());
    if (path == "/api/analyze") {
        return std::uint64_t(32) << 20;
    }
    if (path.rfind("/signin", 0) == 0 || path == "/api/token/refresh") {
        return 64 * 1024;
    }
    return std::uint64_t(8) << 20;
}

ServiceHost::ServiceHost(Options options, Store &store)
    : _options(std::move(options)), _store(store), _signer(_options.signingKeys),
      _rateLimiter(store, _options.settings.rateLimitPerMinute), _throttle(store),
      _model(_options.settings, _options.modelApiKey)
{
    if (!_options.now) {
        _options.now = [] {
            return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        };
    }
}

ServiceHost::~ServiceHost()
{
    _hashPool.join();
}

Peer clientOf(const Request &request, const Peer &peer, bool behindProxy)
{
    if (!behindProxy) {
        return peer;
    }
    // The proxy appends the address it was connected from to whatever the
    // client sent, so only the last entry is the proxy's own word.
    const std::string_view forwarded = request["X-Forwarded-For"];
    const auto comma = forwarded.rfind(',');
    const std::string last = trim(comma == std::string_view::npos ? forwarded : forwarded.substr(comma + 1));
    return last.empty() || last.size() > 64 ? peer : Peer{last};
}

asio::awaitable<Reply> ServiceHost::handle(Request &request, const Peer &peer)
{
    try {
        Reply reply = co_await _route(request, clientOf(request, peer, _options.settings.behindProxy));
        co_return reply;
    } catch (const ProtocolError &error) {
        co_return jsonError(400, error.what());
    } catch (const StoreUnavailable &error) {
        // Nothing was done; the same call succeeds once the database is back.
        std::fprintf(stderr, "varnu-service: %s %s: %s\n", std::string(request.method_string()).c_str(),
                     targetPath(request.target()).c_str(), error.what());
        Reply reply = jsonError(503, "The service's database cannot be reached right now. Try again shortly.");
        std::get<StringResponse>(reply.message).set(http::field::retry_after, "5");
        co_return reply;
    } catch (const std::exception &error) {
        std::fprintf(stderr, "varnu-service: %s %s failed: %s\n", std::string(request.method_string()).c_str(),
                     targetPath(request.target()).c_str(), error.what());
        co_return jsonError(500, "The service failed to handle the request.");
    }
}

asio::awaitable<Reply> ServiceHost::_route(Request &request, const Peer &peer)
{
    const std::string path = targetPath(request.target());
    const bool get = request.method() == http::verb::get;
    const bool post = request.method() == http::verb::post;

    if (path == "/") {
        if (!get) {
            co_return jsonError(405, "Use GET.");
        }
        const auto query = parseParameters(targetQuery(request.target()));
        const auto mode = query.find("mode");
        if (mode != query.end() && (mode->second == "signin" || mode->second == "register")) {
            co_return _signInStart(request, mode->second == "register");
        }
        co_return htmlAnswer(200, noticePage("V\u0101rnu service",
                                             "This is a V\u0101rnu service. Sign in from the V\u0101rnu program."));
    }
    if (path == "/signin" || path == "/signin/create" || path == "/signin/consent") {
        if (!post) {
            co_return htmlAnswer(405, noticePage("Not here", "This address takes the sign-in form only."));
        }
        if (path == "/signin") {
            co_return co_await _signIn(request, peer);
        }
        if (path == "/signin/create") {
            co_return co_await _createAccount(request);
        }
        co_return _consent(request);
    }
    if (path.rfind("/avatar/", 0) == 0 && get) {
        co_return _avatar(path);
    }
    if (path.rfind("/downloads/", 0) == 0 && get) {
        co_return _download(path);
    }
    if (path == "/api/token/refresh") {
        co_return post ? _refresh(request) : jsonError(405, "Use POST.");
    }

    struct Endpoint
    {
        const char *path;
        http::verb method;
        bool ai;
    };
    static const Endpoint endpoints[] = {{"/api/generate", http::verb::post, true},
                                         {"/api/namechat", http::verb::post, true},
                                         {"/api/analyze", http::verb::post, true},
                                         {"/api/predict", http::verb::get, true},
                                         {"/api/token/userinfo", http::verb::get, false}};
    for (const Endpoint &endpoint : endpoints) {
        if (path != endpoint.path) {
            continue;
        }
        if (request.method() != endpoint.method) {
            co_return jsonError(405, endpoint.method == http::verb::get ? "Use GET." : "Use POST.");
        }
        Reply refusal;
        const std::optional<Account> account = _authenticate(request, refusal);
        if (!account) {
            co_return refusal;
        }
        if (!endpoint.ai) {
            co_return _userInfo(request, *account);
        }
        const RateLimiter::Decision decision = _rateLimiter.admit(account->id, _options.now());
        if (!decision.allowed) {
            Reply reply = jsonError(429, "Too many AI calls: at most " + std::to_string(_rateLimiter.perMinute()) +
                                             " a minute. Try again in " + std::to_string(decision.retryAfterSeconds) + " s.");
            std::get<StringResponse>(reply.message).set(http::field::retry_after, std::to_string(decision.retryAfterSeconds));
            co_return reply;
        }
        if (path == "/api/generate" || path == "/api/namechat") {
            co_return co_await _generate(request, path == "/api/namechat");
        }
        if (path == "/api/analyze") {
            co_return co_await _analyze(request);
        }
        co_return co_await _predict();
    }
    if (path.rfind("/api/", 0) == 0) {
        co_return jsonError(404, "No such endpoint: " + path);
    }
    co_return textReply(404, "text/plain; charset=utf-8", "Not found.\n");
}

// ---------------------------------------------------------------------------
// Sign-in

Reply ServiceHost::_signInStart(const Request &request, bool registration)
{
    const auto query = parseParameters(targetQuery(request.target()));
    const auto portText = query.find("port");
    const std::optional<int> port = portText == query.end() ? std::nullopt : parseLoopbackPort(portText->second);
    if (!port) {
        return htmlAnswer(400, noticePage("Sign-in link not valid",
                                          "This sign-in link does not name the program's port (1024 to 65535). Start the "
                                          "sign-in again from V\u0101rnu."));
    }
    const bool empty = _store.accountCount() == 0;
    if (registration && !empty && !_options.settings.openRegistration) {
        return htmlAnswer(403, noticePage("No new accounts", "This service does not take new accounts. Ask its administrator."));
    }
    // One nonce per browser: several open sign-in tabs keep working.
    std::string nonce = cookieValue(request, kCookie);
    if (!plausibleNonce(nonce)) {
        nonce = randomToken(16);
    }
    const bool creating = empty || registration;
    FormPage form;
    form.port = *port;
    form.formToken = issueFormToken(_signer, FormClaims{creating ? "register" : "signin", nonce, *port, 0,
                                                        _options.now() + kFormLife});
    Reply reply = htmlAnswer(200, creating ? registrationPage(form, empty)
                                           : signInPage(form, _options.settings.openRegistration));
    std::get<StringResponse>(reply.message)
        .set(http::field::set_cookie, std::string(kCookie) + "=" + nonce +
                                          "; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=" + std::to_string(kFormLife));
    return reply;
}

asio::awaitable<bool> ServiceHost::_checkPassword(std::string password, std::string hash)
{
    asio::awaitable<bool> verifying = verifyOnPool(std::move(password), std::move(hash));
    asio::awaitable<bool> onPool = asio::co_spawn(_hashPool, std::move(verifying), asio::use_awaitable);
    bool ok = co_await std::move(onPool);
    co_return ok;
}

asio::awaitable<std::string> ServiceHost::_hash(std::string password)
{
    asio::awaitable<std::string> hashing = hashOnPool(std::move(password), _options.passwordCost);
    asio::awaitable<std::string> onPool = asio::co_spawn(_hashPool, std::move(hashing), asio::use_awaitable);
    std::string hash = co_await std::move(onPool);
    co_return hash;
}

std::string ServiceHost::PostedForm::field(const char *name) const
{
    const auto found = fields.find(name);
    return found == fields.end() ? std::string() : found->second;
}

std::optional<ServiceHost::PostedForm> ServiceHost::_postedForm(const Request &request, const char *step) const
{
    PostedForm form;
    form.fields = parseParameters(isFormBody(request) ? request.body() : std::string());
    const std::optional<int> port = parseLoopbackPort(form.field("port"));
    if (!port) {
        return std::nullopt;
    }
    form.port = *port;
    form.now = _options.now();
    form.nonce = cookieValue(request, kCookie);
    TokenProblem problem = TokenProblem::none;
    std::optional<FormClaims> claims =
        checkFormToken(_signer, form.field("form_token"), step, form.nonce, form.port, form.now, problem);
    if (!claims) {
        return std::nullopt;
    }
    form.claims = std::move(*claims);
    return form;
}

asio::awaitable<Reply> ServiceHost::_signIn(const Request &request, const Peer &peer)
{
    const std::optional<PostedForm> form = _postedForm(request, "signin");
    if (!form) {
        co_return htmlAnswer(403, noticePage("Sign-in form not valid",
                                             "This form has expired or was not sent by this page. Start the sign-in "
                                             "again from V\u0101rnu."));
    }
    const auto field = [&form](const char *name) { return form->field(name); };
    const std::int64_t now = form->now;
    const std::string &nonce = form->nonce;
    FormPage page;
    page.port = form->port;
    page.email = trim(field("email"));
    page.formToken = issueFormToken(_signer, FormClaims{"signin", nonce, form->port, 0, now + kFormLife});
    const std::string email = normalisedEmail(field("email"));
    const std::string password = field("password");

    if (const std::int64_t wait = _throttle.waitBeforeTry(email, peer.address, now); wait > 0) {
        page.message = "Too many failed sign-ins. Try again in " + std::to_string(wait) + " s.";
        co_return htmlAnswer(429, signInPage(page, _options.settings.openRegistration));
    }
    const std::optional<Account> account = _store.accountByEmail(email);
    // Unknown addresses cost as much time as known ones.
    std::call_once(_dummyOnce, [this] { _dummyHash = hashPassword(randomToken(), _options.passwordCost); });
    const std::string hash = account ? account->passwordHash : _dummyHash;
    asio::awaitable<bool> checking = _checkPassword(password, hash);
    const bool matches = co_await std::move(checking);
    if (!account || account->disabled || !matches || password.size() > kLongestPassword) {
        _throttle.recordFailure(email, peer.address, now);
        page.message = "The e-mail address or the password is not correct.";
        co_return htmlAnswer(200, signInPage(page, _options.settings.openRegistration));
    }
    _throttle.recordSuccess(email);
    page.formToken = issueFormToken(_signer, FormClaims{"consent", nonce, form->port, account->id, now + kConsentLife});
    co_return htmlAnswer(200, consentPage(page, account->name, account->email));
}

asio::awaitable<Reply> ServiceHost::_createAccount(const Request &request)
{
    const std::optional<PostedForm> form = _postedForm(request, "register");
    if (!form) {
        co_return htmlAnswer(403, noticePage("Form not valid",
                                             "This form has expired or was not sent by this page. Start the sign-in "
                                             "again from V\u0101rnu."));
    }
    const auto field = [&form](const char *name) { return form->field(name); };
    const std::int64_t now = form->now;
    const std::string &nonce = form->nonce;
    const bool empty = _store.accountCount() == 0;
    if (!empty && !_options.settings.openRegistration) {
        co_return htmlAnswer(403, noticePage("No new accounts", "This service does not take new accounts. Ask its administrator."));
    }
    FormPage page;
    page.port = form->port;
    page.formToken = issueFormToken(_signer, FormClaims{"register", nonce, form->port, 0, now + kFormLife});
    page.name = trim(field("name"));
    page.email = trim(field("email"));
    const std::string email = normalisedEmail(page.email);
    const std::string password = field("password");
    if (page.name.empty() || page.name.size() > 100 || !isValidUtf8(page.name)) {
        page.message = "Please give a name (at most 100 characters).";
    } else if (!plausibleEmail(email)) {
        page.message = "Please give a valid e-mail address.";
    } else if (password.size() < kShortestPassword || password.size() > kLongestPassword) {
        page.message = "The password needs at least 8 characters.";
    } else if (password != field("password2")) {
        page.message = "The two passwords differ.";
    }
    if (!page.message.empty()) {
        co_return htmlAnswer(200, registrationPage(page, empty));
    }
    asio::awaitable<std::string> hashing = _hash(password);
    const std::string hash = co_await std::move(hashing);
    std::optional<Account> account;
    try {
        account = empty ? _store.createFirstAccount(email, page.name, hash, randomToken(16), now)
                        : _store.createAccount(email, page.name, hash, randomToken(16), now);
    } catch (const AccountExists &) {
        account.reset();
    }
    if (!account) {
        page.message = empty ? "Another account was created meanwhile: sign in with it, or ask its holder."
                             : "An account with this e-mail address exists already.";
        co_return htmlAnswer(200, empty ? signInPage(page, false) : registrationPage(page, false));
    }
    std::fprintf(stderr, "varnu-service: account %lld created on the sign-in page%s\n",
                 static_cast<long long>(account->id), account->administrator ? " (the administrator)" : "");
    page.formToken = issueFormToken(_signer, FormClaims{"consent", nonce, form->port, account->id, now + kConsentLife});
    co_return htmlAnswer(200, consentPage(page, account->name, account->email));
}

std::string ServiceHost::_issueSignIn(std::int64_t accountId, const std::string &email, std::string &refreshToken)
{
    const std::int64_t now = _options.now();
    refreshToken = randomToken(32);
    _store.storeRefreshToken(hexEncode(sha256(refreshToken)), randomToken(16), accountId, now,
                             now + _options.settings.refreshTokenLifeSeconds);
    return issueIdToken(_signer, IdClaims{accountId, email, now, now + _options.settings.tokenLifeSeconds});
}

Reply ServiceHost::_consent(const Request &request)
{
    const std::optional<PostedForm> form = _postedForm(request, "consent");
    const std::optional<Account> account = form ? _store.accountById(form->claims.accountId) : std::nullopt;
    if (!form || !account || account->disabled) {
        return htmlAnswer(403, noticePage("Sign-in not valid",
                                          "This sign-in has expired or was not made on this page. Start it again from V\u0101rnu."));
    }
    std::string refreshToken;
    const std::string idToken = _issueSignIn(account->id, account->email, refreshToken);
    const std::string location = loopbackRedirect(form->port, idToken, refreshToken);
    if (!isLoopbackRedirect(location)) {
        throw std::logic_error("a sign-in redirect would leave the loopback address");
    }
    Reply reply = htmlAnswer(303, "<!doctype html><html><body><p>Returning to V\u0101rnu...</p></body></html>\n");
    std::get<StringResponse>(reply.message).set(http::field::location, location);
    return reply;
}

// ---------------------------------------------------------------------------
// Tokens and identity

std::optional<Account> ServiceHost::_authenticate(const Request &request, Reply &refusal)
{
    TokenProblem problem = TokenProblem::none;
    const std::string_view token = bearerToken(request[http::field::authorization]);
    std::optional<IdClaims> claims = checkIdToken(_signer, token, _options.now(), problem);
    std::optional<Account> account = claims ? _store.accountById(claims->accountId) : std::nullopt;
    if (claims && (!account || account->disabled)) {
        problem = TokenProblem::wrongBinding;
        account.reset();
    }
    if (!account) {
        refusal = jsonError(401, problem == TokenProblem::wrongBinding ? "The account is disabled or gone."
                                                                       : describeIdTokenProblem(problem));
        std::get<StringResponse>(refusal.message).set(http::field::www_authenticate, "Bearer error=\"invalid_token\"");
    }
    return account;
}

std::string ServiceHost::_publicBase(const Request &request) const
{
    if (!_options.settings.publicUrl.empty()) {
        return _options.settings.publicUrl;
    }
    static const std::regex hostShape(R"(^[A-Za-z0-9.-]+(:[0-9]{1,5})?$|^\[[0-9A-Fa-f:.]+\](:[0-9]{1,5})?$)");
    const std::string host(request[http::field::host]);
    if (!host.empty() && host.size() < 256 && std::regex_match(host, hostShape)) {
        return "https://" + host;
    }
    return "https://" + _options.settings.listenHost + ":" + std::to_string(_options.settings.listenPort);
}

json ServiceHost::_identity(const Request &request, const Account &account) const
{
    return json{{"name", account.name},
                {"email", account.email},
                {"idProvider", "password"},
                {"avatarUrl", _publicBase(request) + "/avatar/" + account.avatarKey + ".png"}};
}

Reply ServiceHost::_refresh(const Request &request)
{
    if (!isFormBody(request)) {
        return jsonError(400, "Expected a form body (application/x-www-form-urlencoded) with \"refresh_token\".");
    }
    const auto form = parseParameters(request.body());
    const auto token = form.find("refresh_token");
    if (token == form.end() || token->second.empty()) {
        return jsonError(400, "invalid_request: the form field \"refresh_token\" is missing.");
    }
    const std::int64_t now = _options.now();
    const std::string successor = randomToken(32);
    const RefreshOutcome outcome =
        _store.rotateRefreshToken(hexEncode(sha256(token->second)), hexEncode(sha256(successor)), now,
                                  now + _options.settings.refreshTokenLifeSeconds, _options.settings.refreshReuseGraceSeconds);
    if (outcome.kind == RefreshOutcome::Kind::reused) {
        std::fprintf(stderr, "varnu-service: a used refresh token of account %lld came back: that sign-in is revoked\n",
                     static_cast<long long>(outcome.accountId));
    }
    const std::optional<Account> account =
        outcome.kind == RefreshOutcome::Kind::rotated ? _store.accountById(outcome.accountId) : std::nullopt;
    if (!account) {
        return jsonError(400, "invalid_grant");
    }
    json answer = {{"idToken", issueIdToken(_signer, IdClaims{account->id, account->email, now,
                                                              now + _options.settings.tokenLifeSeconds})},
                   {"refreshToken", successor}};
    const json identity = _identity(request, *account);
    for (const auto &[key, value] : identity.items()) {
        answer[key] = value;
    }
    return jsonAnswer(200, answer);
}

Reply ServiceHost::_userInfo(const Request &request, const Account &account)
{
    return jsonAnswer(200, _identity(request, account));
}

Reply ServiceHost::_avatar(const std::string &path)
{
    static const std::regex shape(R"(^/avatar/([A-Za-z0-9_-]{1,64})\.png$)");
    std::smatch match;
    std::optional<Account> account;
    if (std::regex_match(path, match, shape)) {
        account = _store.accountByAvatarKey(match[1].str());
    }
    if (!account) {
        return textReply(404, "text/plain; charset=utf-8", "No such picture.\n");
    }
    Reply reply = textReply(200, "image/png", avatarPng(account->name, account->email));
    std::get<StringResponse>(reply.message).set(http::field::cache_control, "private, max-age=3600");
    return reply;
}

// ---------------------------------------------------------------------------
// The AI calls

asio::awaitable<Reply> ServiceHost::_generate(const Request &request, bool titleOnly)
{
    const Conversation conversation = parseConversation(parseJsonBody(request));
    if (conversation.turns.empty()) {
        co_return jsonError(400, "The conversation has no messages.");
    }
    if (!_model.configured()) {
        co_return titleOnly ? jsonAnswer(200, json{{"error", ModelConnection::notConnectedNotice()}})
                            : jsonAnswer(200, json{{"markdown", ModelConnection::notConnectedNotice()}});
    }
    json body;
    if (titleOnly) {
        body = titleRequest(conversation.turns, {});
    } else {
        CompletionOptions options;
        options.systemPrompt = _options.settings.systemPrompt;
        options.useSearchTool = conversation.useSearchTool;
        options.searchTool = _model.searchToolFor(conversation.useSearchTool);
        body = chatCompletionRequest(conversation.turns, options);
    }
    asio::awaitable<ModelAnswer> asking = _model.complete(std::move(body), false);
    const ModelAnswer answer = co_await std::move(asking);
    if (!answer.content) {
        std::fprintf(stderr, "varnu-service: %s: %s\n", titleOnly ? "namechat" : "generate", answer.error.c_str());
        co_return jsonAnswer(200, json{{"error", answer.error}});
    }
    if (titleOnly) {
        std::string title = cleanTitle(*answer.content);
        co_return jsonAnswer(200, json{{"markdown", title.empty() ? fallbackTitle(conversation.turns) : title}});
    }
    co_return jsonAnswer(200, json{{"markdown", *answer.content}});
}

asio::awaitable<Reply> ServiceHost::_predict()
{
    if (!_model.configured()) {
        co_return jsonAnswer(200, json{{"prediction", ModelConnection::notConnectedNotice()}});
    }
    asio::awaitable<ModelAnswer> asking = _model.complete(predictionRequest({}), false);
    const ModelAnswer answer = co_await std::move(asking);
    const std::string prediction = answer.content ? cleanPrediction(*answer.content) : std::string();
    if (prediction.empty()) {
        const std::string error = answer.error.empty() ? "The model gave no prediction." : answer.error;
        std::fprintf(stderr, "varnu-service: predict: %s\n", error.c_str());
        co_return jsonError(502, error);
    }
    co_return jsonAnswer(200, json{{"prediction", prediction}});
}

asio::awaitable<Reply> ServiceHost::_analyze(const Request &request)
{
    const std::vector<FormPart> parts = parseMultipart(request[http::field::content_type], request.body());
    const FormPart *prompt = nullptr;
    const FormPart *image = nullptr;
    for (const FormPart &part : parts) {
        if (part.name == "prompt" && !prompt) {
            prompt = &part;
        } else if (part.name == "image_data" && !image) {
            image = &part;
        }
    }
    if (!prompt || !image) {
        co_return jsonError(400, "Expected the form fields \"prompt\" and \"image_data\".");
    }
    if (!looksLikePng(image->content)) {
        co_return jsonError(400, "\"image_data\" is not a PNG picture.");
    }
    if (!isValidUtf8(prompt->content)) {
        co_return jsonError(400, "\"prompt\" is not UTF-8 text.");
    }
    if (!_model.configured()) {
        co_return jsonAnswer(200, json{{"analysis", ModelConnection::notConnectedNotice()}});
    }
    asio::awaitable<ModelAnswer> asking =
        _model.complete(visionRequest(std::string(prompt->content), std::string(image->content), {}), true);
    const ModelAnswer answer = co_await std::move(asking);
    if (!answer.content) {
        std::fprintf(stderr, "varnu-service: analyze: %s\n", answer.error.c_str());
        co_return jsonError(502, answer.error);
    }
    co_return jsonAnswer(200, json{{"analysis", *answer.content}});
}

// ---------------------------------------------------------------------------
// Downloads

Reply ServiceHost::_download(const std::string &path)
{
    static const std::regex plainName(R"(^/downloads/([A-Za-z0-9_][A-Za-z0-9._-]{0,200})$)");
    std::smatch match;
    if (!std::regex_match(path, match, plainName) || match[1].str().find("..") != std::string::npos) {
        return textReply(404, "text/plain; charset=utf-8", "No such file.\n");
    }
    const std::string name = match[1].str();
    const bool catalog = name == "_versions.json";
    const std::string &folder = _options.settings.downloads;
    std::error_code error;
    std::filesystem::path file;
    if (!folder.empty()) {
        const std::filesystem::path root = std::filesystem::canonical(folder, error);
        if (!error) {
            // The real file, symbolic links followed, must lie in the folder.
            file = std::filesystem::canonical(root / name, error);
            if (error || file.parent_path() != root || !std::filesystem::is_regular_file(file, error)) {
                file.clear();
            }
        }
    }
    if (file.empty()) {
        // No catalog published: an empty one, so the program finds no update.
        return catalog ? jsonReply(200, "[]") : textReply(404, "text/plain; charset=utf-8", "No such file.\n");
    }
    if (catalog) {
        return _catalog(file);
    }
    FileResponse response{http::status::ok, 11};
    boost::beast::error_code openError;
    response.body().open(file.c_str(), boost::beast::file_mode::scan, openError);
    if (openError) {
        return textReply(404, "text/plain; charset=utf-8", "No such file.\n");
    }
    response.set(http::field::content_type, file.extension() == ".json" ? "application/json" : "application/octet-stream");
    response.set(http::field::cache_control, "public, max-age=86400");
    response.prepare_payload();
    return Reply{std::move(response)};
}

Reply ServiceHost::_catalog(const std::filesystem::path &file)
{
    std::ifstream in(file, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.good() && !in.eof()) {
        return textReply(404, "text/plain; charset=utf-8", "No such file.\n");
    }
    // Each entry naming an installer served here carries its SHA-256: the
    // program runs a downloaded installer only when it matches.
    const std::filesystem::path root = file.parent_path();
    const std::string published = catalog::withInstallerDigests(text, [&](const std::string &name) -> std::optional<std::string> {
        std::error_code error;
        const std::filesystem::path installer = std::filesystem::canonical(root / name, error);
        if (error || installer.parent_path() != root || !std::filesystem::is_regular_file(installer, error)) {
            return std::nullopt;
        }
        return _installerDigests.digestOf(installer);
    });
    Reply reply = jsonReply(200, published);
    std::get<StringResponse>(reply.message).set(http::field::cache_control, "no-cache");
    return reply;
}

} // namespace varnu::service
