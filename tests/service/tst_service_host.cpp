// The service's routes, driven in-process: the sign-in form with its CSRF
// check and consent step, the id-token check, the AI calls against the
// stand-in model (and its failures), the avatar, the downloads, the body
// limits of the HTTP layer.
#include "service/core/codec.h"
#include "service/host/service_host.h"
#include "service/net/http_client.h"
#include "service/store/sqlite_store.h"

#include "stand_in_model.h"

#include <QImage>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

using namespace varnu::service;
using varnu::testing::StandInModel;
using json = nlohmann::ordered_json;

namespace {

constexpr int kPort = 53117;

struct Answer
{
    unsigned status = 0;
    std::string body;
    std::map<std::string, std::string> headers;

    json object() const { return json::parse(body); }
    std::string header(const std::string &name) const
    {
        const auto found = headers.find(name);
        return found == headers.end() ? std::string() : found->second;
    }
};

asio::awaitable<Reply> handleOnce(ServiceHost *host, Request request, std::string address)
{
    const Peer peer{std::move(address)};
    asio::awaitable<Reply> handling = host->handle(request, peer);
    Reply reply = co_await std::move(handling);
    co_return reply;
}

// The sign-in form's token from a page.
std::string formToken(const std::string &html)
{
    static const QRegularExpression pattern(QStringLiteral("name=\"form_token\" value=\"([^\"]+)\""));
    return pattern.match(QString::fromStdString(html)).captured(1).toStdString();
}

std::string form(std::initializer_list<std::pair<std::string, std::string>> fields)
{
    std::string body;
    for (const auto &[name, value] : fields) {
        body += (body.empty() ? "" : "&") + name + "=" + percentEncode(value);
    }
    return body;
}

// A database that cannot be reached: every operation says so.
class UnreachableStore final : public Store
{
public:
    [[noreturn]] static void fail() { throw StoreUnavailable("the database cannot be reached: connection refused"); }
    Account createAccount(const std::string &, const std::string &, const std::string &, const std::string &,
                          std::int64_t) override
    {
        fail();
    }
    std::optional<Account> createFirstAccount(const std::string &, const std::string &, const std::string &,
                                              const std::string &, std::int64_t) override
    {
        fail();
    }
    std::optional<Account> accountByEmail(const std::string &) override { fail(); }
    std::optional<Account> accountById(std::int64_t) override { fail(); }
    std::optional<Account> accountByAvatarKey(const std::string &) override { fail(); }
    std::vector<Account> accounts() override { fail(); }
    std::int64_t accountCount() override { fail(); }
    bool disableAccount(const std::string &) override { fail(); }
    void storeRefreshToken(const std::string &, const std::string &, std::int64_t, std::int64_t, std::int64_t) override
    {
        fail();
    }
    RefreshOutcome rotateRefreshToken(const std::string &, const std::string &, std::int64_t, std::int64_t,
                                      std::int64_t) override
    {
        fail();
    }
    Failures signInFailures(const std::string &, std::int64_t) override { fail(); }
    void recordSignInFailure(const std::string &, std::int64_t, std::int64_t) override { fail(); }
    void clearSignInFailures(const std::string &) override { fail(); }
    int countInWindow(const std::string &, std::int64_t) override { fail(); }
};

// The body of a reply, whether it holds a text or a file.
std::string replyBody(Reply &reply)
{
    if (auto *text = std::get_if<StringResponse>(&reply.message)) {
        return text->body();
    }
    auto &file = std::get<FileResponse>(reply.message);
    std::string bytes(static_cast<std::size_t>(file.body().size()), '\0');
    boost::beast::error_code error;
    file.body().file().read(bytes.data(), bytes.size(), error);
    return bytes;
}

} // namespace

class ServiceHostTest : public QObject
{
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<SqliteStore> _store;
    std::unique_ptr<ServiceHost> _host;
    std::unique_ptr<StandInModel> _model;
    std::int64_t _now = 1'800'000'000;
    std::string _cookie;

    void makeHost(Settings settings = {}, Store *store = nullptr)
    {
        _host.reset();
        ServiceHost::Options options;
        options.settings = std::move(settings);
        options.signingKeys = {std::string(32, 's')};
        options.passwordCost = PasswordCost::minimal();
        options.now = [this] { return _now; };
        _host = std::make_unique<ServiceHost>(options, store ? *store : *_store);
    }

    Settings withModel(int timeoutSeconds = 50)
    {
        Settings settings;
        settings.modelUrls = {_model->baseUrl()};
        settings.model = "chat-model";
        settings.systemPrompt = "SYSTEM";
        settings.modelTimeoutSeconds = timeoutSeconds;
        return settings;
    }

    Answer call(http::verb method, const std::string &target, const std::string &body = {},
                std::initializer_list<std::pair<std::string, std::string>> headers = {}, const std::string &address = "127.0.0.1")
    {
        Request request{method, target, 11};
        request.set(http::field::host, "127.0.0.1:8443");
        for (const auto &[name, value] : headers) {
            request.set(name, value);
        }
        request.body() = body;
        request.prepare_payload();
        asio::io_context io;
        Answer answer;
        asio::co_spawn(io, handleOnce(_host.get(), std::move(request), address),
                       [&answer](std::exception_ptr error, Reply reply) {
                           if (error) {
                               std::rethrow_exception(error);
                           }
                           const auto &response = std::get<StringResponse>(reply.message);
                           answer.status = response.result_int();
                           answer.body = response.body();
                           for (const auto &field : response) {
                               answer.headers[std::string(field.name_string())] = std::string(field.value());
                           }
                       });
        io.run();
        return answer;
    }

    Answer get(const std::string &target) { return call(http::verb::get, target); }

    // Posts a sign-in form as the browser does, with the page's cookie.
    Answer postForm(const std::string &path, const std::string &body, const std::string &cookie)
    {
        return call(http::verb::post, path, body,
                    {{"Content-Type", "application/x-www-form-urlencoded"}, {"Cookie", "__Host-varnu-signin=" + cookie}});
    }

    Answer openSignInPage(int port = kPort)
    {
        Answer page = get("/?mode=signin&port=" + std::to_string(port));
        const std::string setCookie = page.header("Set-Cookie");
        _cookie = setCookie.substr(setCookie.find('=') + 1, setCookie.find(';') - setCookie.find('=') - 1);
        return page;
    }

    // Signs in through the pages; the id and refresh tokens of the redirect.
    std::pair<std::string, std::string> signIn()
    {
        const Answer page = openSignInPage();
        const Answer consent = postForm("/signin", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)},
                                                         {"email", "Ada@Example.org"}, {"password", "correct horse"}}),
                                        _cookie);
        const Answer redirect = postForm("/signin/consent", form({{"form_token", formToken(consent.body)}, {"port", std::to_string(kPort)}}),
                                         _cookie);
        const std::string location = redirect.header("Location");
        const auto query = parseParameters(location.substr(location.find('?') + 1));
        return {query.at("token"), query.at("refresh")};
    }

    Answer api(http::verb method, const std::string &path, const std::string &token, const std::string &body = {},
               const std::string &contentType = "application/json")
    {
        return call(method, path, body, {{"Authorization", "Bearer " + token}, {"Content-Type", contentType}});
    }

private Q_SLOTS:
    void initTestCase()
    {
        _model = std::make_unique<StandInModel>(StandInModel::Options{});
        _model->start();
    }

    void init()
    {
        _host.reset();
        _store.reset();
        std::filesystem::remove_all(_dir.path().toStdString() + "/db");
        std::filesystem::create_directories(_dir.path().toStdString() + "/db");
        _store = std::make_unique<SqliteStore>(_dir.path().toStdString() + "/db/service.db");
        _store->createAccount("ada@example.org", "Ada Lovelace", hashPassword("correct horse", PasswordCost::minimal()),
                              "avatar-key-1", _now);
        _model->setBehaviour({});
        _model->clearReceived();
        makeHost(withModel());
    }

    void theSignInPageIsARealForm()
    {
        const Answer page = openSignInPage();
        QCOMPARE(page.status, 200u);
        QVERIFY(page.body.find("name=\"email\" type=\"email\" autocomplete=\"username\"") != std::string::npos);
        QVERIFY(page.body.find("name=\"password\" type=\"password\" autocomplete=\"current-password\"") != std::string::npos);
        QVERIFY(!formToken(page.body).empty());
        const std::string cookie = page.header("Set-Cookie");
        QVERIFY2(cookie.find("; Secure; HttpOnly; SameSite=Strict") != std::string::npos, cookie.c_str());
        QCOMPARE(get("/?mode=signin&port=80").status, 400u);
        QCOMPARE(get("/?mode=signin").status, 400u);
    }

    // The form counts only with the cookie of the browser it was sent to,
    // for the port it was made for.
    void checksTheFormsCsrfToken_data()
    {
        QTest::addColumn<QString>("cookie");  // "page": the page's own
        QTest::addColumn<int>("port");
        QTest::addColumn<bool>("tokenFromPage");
        QTest::addColumn<unsigned>("status");
        QTest::newRow("the page's own cookie and token") << "page" << kPort << true << 200u;
        QTest::newRow("no cookie") << "" << kPort << true << 403u;
        QTest::newRow("another browser's cookie") << "AAAAAAAAAAAAAAAAAAAAAA" << kPort << true << 403u;
        QTest::newRow("another port") << "page" << kPort + 1 << true << 403u;
        QTest::newRow("no token") << "page" << kPort << false << 403u;
    }
    void checksTheFormsCsrfToken()
    {
        QFETCH(QString, cookie);
        QFETCH(int, port);
        QFETCH(bool, tokenFromPage);
        QFETCH(unsigned, status);
        const Answer page = openSignInPage();
        const std::string token = tokenFromPage ? formToken(page.body) : std::string();
        const Answer answer = postForm("/signin", form({{"form_token", token}, {"port", std::to_string(port)},
                                                        {"email", "ada@example.org"}, {"password", "correct horse"}}),
                                       cookie == QLatin1String("page") ? _cookie : cookie.toStdString());
        QCOMPARE(answer.status, status);
        QCOMPARE(answer.body.find("asks to sign in") != std::string::npos, status == 200u);
    }

    void asksBeforeSendingTheBrowserToTheProgram()
    {
        const Answer page = openSignInPage();
        const Answer consent = postForm("/signin", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)},
                                                         {"email", " ADA@example.org "}, {"password", "correct horse"}}),
                                        _cookie);
        QCOMPARE(consent.status, 200u);
        QVERIFY2(consent.body.find("V\u0101rnu on this computer, at 127.0.0.1:53117</strong>, asks to sign in as Ada Lovelace") !=
                     std::string::npos,
                 consent.body.c_str());
        QCOMPARE(consent.body.find("Location"), std::string::npos);
        // The sign-in form's token does not pass for the consent.
        QCOMPARE(postForm("/signin/consent", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)}}), _cookie).status,
                 403u);
        const Answer redirect =
            postForm("/signin/consent", form({{"form_token", formToken(consent.body)}, {"port", std::to_string(kPort)}}), _cookie);
        QCOMPARE(redirect.status, 303u);
        const std::string location = redirect.header("Location");
        QVERIFY2(location.rfind("http://127.0.0.1:53117/?token=", 0) == 0, location.c_str());
        QVERIFY(location.find("&refresh=") != std::string::npos);
    }

    void answersUnknownAddressAndWrongPasswordAlike()
    {
        std::string messages[2];
        const char *emails[2] = {"nobody@example.org", "ada@example.org"};
        for (int i = 0; i < 2; ++i) {
            const Answer page = openSignInPage();
            const Answer answer = postForm("/signin", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)},
                                                            {"email", emails[i]}, {"password", "wrong"}}),
                                           _cookie);
            QCOMPARE(answer.status, 200u);
            const auto start = answer.body.find("role=\"alert\">");
            messages[i] = answer.body.substr(start, answer.body.find('<', start) - start);
        }
        QCOMPARE(QString::fromStdString(messages[0]), QString::fromStdString(messages[1]));
        QVERIFY(messages[0].find("The e-mail address or the password is not correct.") != std::string::npos);
    }

    void slowsDownRepeatedFailures()
    {
        for (int i = 0; i < 6; ++i) {
            const Answer page = openSignInPage();
            postForm("/signin", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)},
                                      {"email", "ada@example.org"}, {"password", "wrong"}}),
                     _cookie);
        }
        const Answer page = openSignInPage();
        const Answer refused = postForm("/signin", form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)},
                                                         {"email", "ada@example.org"}, {"password", "correct horse"}}),
                                        _cookie);
        QCOMPARE(refused.status, 429u);
        QVERIFY(refused.body.find("Too many failed sign-ins") != std::string::npos);
        _now += SignInThrottle::kLongestWait;
        QVERIFY(!signIn().first.empty());
    }

    void createsTheFirstAccountOnAnEmptyDatabase()
    {
        _host.reset();
        _store.reset();
        std::filesystem::remove_all(_dir.path().toStdString() + "/db");
        std::filesystem::create_directories(_dir.path().toStdString() + "/db");
        _store = std::make_unique<SqliteStore>(_dir.path().toStdString() + "/db/service.db");
        makeHost(withModel());
        const Answer page = openSignInPage();
        QVERIFY(page.body.find("Create the first account") != std::string::npos);
        QVERIFY(page.body.find("autocomplete=\"new-password\"") != std::string::npos);
        const std::string token = formToken(page.body);
        const Answer mismatch = postForm("/signin/create", form({{"form_token", token}, {"port", std::to_string(kPort)}, {"name", "Grace"},
                                                                 {"email", "grace@example.org"}, {"password", "long enough"},
                                                                 {"password2", "different!"}}),
                                         _cookie);
        QVERIFY(mismatch.body.find("The two passwords differ.") != std::string::npos);
        QCOMPARE(_store->accountCount(), std::int64_t(0));
        const Answer consent = postForm("/signin/create", form({{"form_token", token}, {"port", std::to_string(kPort)}, {"name", "Grace"},
                                                                {"email", "grace@example.org"}, {"password", "long enough"},
                                                                {"password2", "long enough"}}),
                                        _cookie);
        QVERIFY(consent.body.find("asks to sign in as Grace") != std::string::npos);
        QVERIFY(_store->accountByEmail("grace@example.org")->administrator);
        // Afterwards the page signs in; new accounts only with open registration.
        QVERIFY(openSignInPage().body.find("Sign in to V\u0101rnu") != std::string::npos);
        QCOMPARE(get("/?mode=register&port=53117").status, 403u);
        Settings open = withModel();
        open.openRegistration = true;
        makeHost(open);
        QCOMPARE(get("/?mode=register&port=53117").status, 200u);
    }

    void checksTheIdTokenOnEveryCall_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("userinfo") << "/api/token/userinfo";
        QTest::newRow("predict") << "/api/predict";
        QTest::newRow("generate") << "/api/generate";
        QTest::newRow("namechat") << "/api/namechat";
        QTest::newRow("analyze") << "/api/analyze";
    }
    void checksTheIdTokenOnEveryCall()
    {
        QFETCH(QString, path);
        const auto [idToken, refresh] = signIn();
        const http::verb method = path.endsWith(QLatin1String("predict")) || path.endsWith(QLatin1String("userinfo"))
                                      ? http::verb::get
                                      : http::verb::post;
        std::string forged = idToken;
        forged[forged.size() - 3] = forged[forged.size() - 3] == 'A' ? 'B' : 'A';
        QCOMPARE(call(method, path.toStdString()).status, 401u);
        QCOMPARE(api(method, path.toStdString(), forged).status, 401u);
        QCOMPARE(api(method, path.toStdString(), refresh).status, 401u);
        _now += 3600;
        const Answer expired = api(method, path.toStdString(), idToken);
        QCOMPARE(expired.status, 401u);
        QCOMPARE(QString::fromStdString(expired.object()["error"].get<std::string>()), QStringLiteral("The id token has expired."));
        QCOMPARE(QString::fromStdString(expired.header("WWW-Authenticate")), QStringLiteral("Bearer error=\"invalid_token\""));
        QVERIFY(_model->received().empty());
    }

    void refusesADisabledAccount()
    {
        const auto [idToken, refresh] = signIn();
        QCOMPARE(api(http::verb::get, "/api/token/userinfo", idToken).status, 200u);
        _store->disableAccount("ada@example.org");
        QCOMPARE(api(http::verb::get, "/api/token/userinfo", idToken).status, 401u);
        QCOMPARE(call(http::verb::post, "/api/token/refresh", "refresh_token=" + percentEncode(refresh),
                      {{"Content-Type", "application/x-www-form-urlencoded"}})
                     .status,
                 400u);
    }

    void refreshesWithRotationAndTheIdentity()
    {
        const auto [idToken, refresh] = signIn();
        _now += 60;
        const Answer answer = call(http::verb::post, "/api/token/refresh", "refresh_token=" + percentEncode(refresh),
                                   {{"Content-Type", "application/x-www-form-urlencoded"}});
        QCOMPARE(answer.status, 200u);
        const json object = answer.object();
        QVERIFY(object["idToken"].get<std::string>() != idToken);
        QVERIFY(object["refreshToken"].get<std::string>() != refresh);
        QCOMPARE(QString::fromStdString(object["email"].get<std::string>()), QStringLiteral("ada@example.org"));
        QCOMPARE(QString::fromStdString(object["name"].get<std::string>()), QStringLiteral("Ada Lovelace"));
        QCOMPARE(QString::fromStdString(object["idProvider"].get<std::string>()), QStringLiteral("password"));
        QCOMPARE(QString::fromStdString(object["avatarUrl"].get<std::string>()),
                 QStringLiteral("https://127.0.0.1:8443/avatar/avatar-key-1.png"));
        QCOMPARE(api(http::verb::get, "/api/token/userinfo", object["idToken"].get<std::string>()).status, 200u);
        QCOMPARE(call(http::verb::post, "/api/token/refresh", "refresh_token=x", {{"Content-Type", "application/json"}}).status, 400u);
        QCOMPARE(call(http::verb::post, "/api/token/refresh", "other=x", {{"Content-Type", "application/x-www-form-urlencoded"}}).status,
                 400u);
    }

    void relaysTheAiCalls_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("answer");
        QTest::newRow("generate") << "/api/generate"
                                  << QByteArray(R"({"messages":[{"role":"user","markdown":"Hi"},{"role":"model","markdown":"Hello"},)"
                                                R"({"role":"user","markdown":"What is *Riga*?"}],"useSearchTool":false})")
                                  << "markdown" << "Stand-in answer to: What is *Riga*?";
        QTest::newRow("namechat") << "/api/namechat" << QByteArray(R"({"messages":[{"role":"user","markdown":"Riga"}]})")
                                  << "markdown" << "Stand-in answer to: The conversation";
        QTest::newRow("predict") << "/api/predict" << QByteArray() << "prediction"
                                 << "Stand-in answer to: Shake the ball and give one prediction.";
    }
    void relaysTheAiCalls()
    {
        QFETCH(QString, path);
        QFETCH(QByteArray, body);
        QFETCH(QString, field);
        QFETCH(QString, answer);
        const std::string token = signIn().first;
        const Answer reply = api(body.isEmpty() ? http::verb::get : http::verb::post, path.toStdString(), token, body.toStdString());
        QCOMPARE(reply.status, 200u);
        QCOMPARE(QString::fromStdString(reply.object()[field.toStdString()].get<std::string>()), answer);
        const auto received = _model->received();
        QCOMPARE(received.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(received[0].path), QStringLiteral("/v1/chat/completions"));
        QCOMPARE(QString::fromStdString(received[0].body["model"].get<std::string>()), QStringLiteral("chat-model"));
        if (path == QLatin1String("/api/generate")) {
            QCOMPARE(QByteArray::fromStdString(received[0].body["messages"].dump()),
                     QByteArray(R"([{"role":"system","content":"SYSTEM"},{"role":"user","content":"Hi"},)"
                                R"({"role":"assistant","content":"Hello"},{"role":"user","content":"What is *Riga*?"}])"));
        }
    }

    void turnsModelFailuresIntoErrorAnswers_data()
    {
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<QString>("reply");
        QTest::addColumn<bool>("down");
        QTest::addColumn<QString>("error");
        QTest::newRow("5xx") << 500 << 0 << "" << false << "answered 500: The stand-in model fails on purpose";
        QTest::newRow("4xx") << 404 << 0 << "" << false << "answered 404: The stand-in model fails on purpose";
        QTest::newRow("no content") << 0 << 0 << "<think>only thoughts</think>" << false << "sent an answer without content";
        QTest::newRow("too slow") << 0 << 5000 << "" << false << "did not answer in 1 s.";
        QTest::newRow("down") << 0 << 0 << "" << true << "could not be reached";
    }
    void turnsModelFailuresIntoErrorAnswers()
    {
        QFETCH(int, failStatus);
        QFETCH(int, delayMs);
        QFETCH(QString, reply);
        QFETCH(bool, down);
        QFETCH(QString, error);
        Settings settings = withModel(1);
        std::string origin = parseUrl(_model->baseUrl()).origin();
        if (down) {
            StandInModel gone(StandInModel::Options{});
            gone.start();
            settings.modelUrls = {gone.baseUrl()};
            origin = parseUrl(gone.baseUrl()).origin();
            gone.stop();
        }
        makeHost(settings);
        _model->setBehaviour({delayMs, failStatus, reply.toStdString()});
        const std::string token = signIn().first;
        const Answer generate = api(http::verb::post, "/api/generate", token, R"({"messages":[{"role":"user","markdown":"Hi"}]})");
        QCOMPARE(generate.status, 200u);
        QVERIFY(!generate.object().contains("markdown"));
        const QString text = QString::fromStdString(generate.object()["error"].get<std::string>());
        QVERIFY2(text.startsWith(QString::fromStdString("The model server at " + origin + " ")), qPrintable(text));
        QVERIFY2(text.contains(error), qPrintable(text));
        const Answer predict = api(http::verb::get, "/api/predict", token);
        QCOMPARE(predict.status, 502u);
        QVERIFY(QString::fromStdString(predict.object()["error"].get<std::string>()).contains(error));
    }

    void spreadsCallsOverTheModelServers()
    {
        StandInModel first(StandInModel::Options{});
        StandInModel second(StandInModel::Options{});
        first.start();
        second.start();
        Settings settings = withModel();
        settings.modelUrls = {first.baseUrl(), second.baseUrl()};
        makeHost(settings);
        const std::string token = signIn().first;
        for (int i = 0; i < 6; ++i) {
            const Answer answer = api(http::verb::post, "/api/generate", token, R"({"messages":[{"role":"user","markdown":"Hi"}]})");
            QCOMPARE(answer.object().value("markdown", ""), std::string("Stand-in answer to: Hi"));
        }
        QCOMPARE(first.received().size(), std::size_t(3));
        QCOMPARE(second.received().size(), std::size_t(3));
    }

    // A server that fails does not fail the call while another answers, and
    // gets no calls for a while.
    void skipsAFailingModelServer_data()
    {
        QTest::addColumn<int>("failStatus");
        QTest::addColumn<bool>("down");
        QTest::addColumn<int>("triesOfTheFailingOne");
        QTest::newRow("answers 503") << 503 << false << 1;
        QTest::newRow("answers 500") << 500 << false << 1;
        QTest::newRow("down") << 0 << true << 0;
    }
    void skipsAFailingModelServer()
    {
        QFETCH(int, failStatus);
        QFETCH(bool, down);
        QFETCH(int, triesOfTheFailingOne);
        StandInModel failing(StandInModel::Options{});
        StandInModel working(StandInModel::Options{});
        failing.start();
        working.start();
        failing.setBehaviour({0, failStatus, {}});
        Settings settings = withModel();
        settings.modelUrls = {failing.baseUrl(), working.baseUrl()};
        if (down) {
            failing.stop();
        }
        makeHost(settings);
        const std::string token = signIn().first;
        for (int i = 0; i < 6; ++i) {
            const Answer answer = api(http::verb::post, "/api/generate", token, R"({"messages":[{"role":"user","markdown":"Hi"}]})");
            QVERIFY2(answer.object().contains("markdown"), answer.body.c_str());
        }
        QCOMPARE(failing.received().size(), std::size_t(triesOfTheFailingOne));
        QCOMPARE(working.received().size(), std::size_t(6));
    }

    // A server that refuses one call (4xx: the call's own fault) stays in
    // turn: another would refuse it too.
    void keepsAServerThatRefusesACall()
    {
        StandInModel refusing(StandInModel::Options{});
        refusing.start();
        refusing.setBehaviour({0, 400, {}});
        Settings settings = withModel();
        settings.modelUrls = {refusing.baseUrl(), _model->baseUrl()};
        makeHost(settings);
        const std::string token = signIn().first;
        for (int i = 0; i < 4; ++i) {
            api(http::verb::post, "/api/generate", token, R"({"messages":[{"role":"user","markdown":"Hi"}]})");
        }
        QCOMPARE(refusing.received().size(), std::size_t(2));
        QCOMPARE(_model->received().size(), std::size_t(2));
    }

    // When every server fails, the call's answer names the last one asked.
    void reportsWhenEveryModelServerFails()
    {
        StandInModel first(StandInModel::Options{});
        first.start();
        first.setBehaviour({0, 503, {}});
        Settings settings = withModel();
        settings.modelUrls = {first.baseUrl(), _model->baseUrl()};
        _model->setBehaviour({0, 502, {}});
        makeHost(settings);
        const std::string token = signIn().first;
        for (int i = 0; i < 3; ++i) {
            const Answer answer = api(http::verb::post, "/api/generate", token, R"({"messages":[{"role":"user","markdown":"Hi"}]})");
            QVERIFY2(answer.object().value("error", "").find(" answered 50") != std::string::npos, answer.body.c_str());
        }
        // Skipped servers are still asked when no other is left.
        QCOMPARE(first.received().size() + _model->received().size(), std::size_t(6));
    }

    void takesTheClientFromTheProxy_data()
    {
        QTest::addColumn<bool>("behindProxy");
        QTest::addColumn<QString>("forwardedFor");
        QTest::addColumn<QString>("client");
        QTest::newRow("direct: the header is not believed") << false << "203.0.113.7" << "127.0.0.1";
        QTest::newRow("behind the proxy") << true << "203.0.113.7" << "203.0.113.7";
        QTest::newRow("a client's own entry comes first") << true << "10.9.9.9, 203.0.113.7" << "203.0.113.7";
        QTest::newRow("no header: the proxy") << true << "" << "127.0.0.1";
    }
    void takesTheClientFromTheProxy()
    {
        QFETCH(bool, behindProxy);
        QFETCH(QString, forwardedFor);
        QFETCH(QString, client);
        Request request{http::verb::get, "/", 11};
        if (!forwardedFor.isEmpty()) {
            request.set("X-Forwarded-For", forwardedFor.toStdString());
        }
        QCOMPARE(QString::fromStdString(clientOf(request, Peer{"127.0.0.1"}, behindProxy).address), client);
    }

    // Behind the proxy, failed sign-ins from one client do not slow down
    // another that comes through the same proxy.
    void slowsDownTheClientNotTheProxy()
    {
        Settings settings = withModel();
        settings.behindProxy = true;
        makeHost(settings);
        _store->createAccount("bob@example.org", "Bob", hashPassword("bob's password", PasswordCost::minimal()), "avatar-b",
                              _now);
        const auto tryPassword = [this](const std::string &email, const std::string &password, const std::string &client) {
            const Answer page = openSignInPage();
            return call(http::verb::post, "/signin",
                        form({{"form_token", formToken(page.body)}, {"port", std::to_string(kPort)}, {"email", email},
                              {"password", password}}),
                        {{"Content-Type", "application/x-www-form-urlencoded"},
                         {"Cookie", "__Host-varnu-signin=" + _cookie},
                         {"X-Forwarded-For", client}});
        };
        for (int i = 0; i < 8; ++i) {
            tryPassword("nobody" + std::to_string(i) + "@example.org", "wrong password", "203.0.113.7");
        }
        QCOMPARE(tryPassword("nobody@example.org", "wrong password", "203.0.113.7").status, 429u);
        const Answer other = tryPassword("bob@example.org", "bob's password", "198.51.100.2");
        QCOMPARE(other.status, 200u);
        QVERIFY(other.body.find("asks to sign in as Bob") != std::string::npos);
    }

    // A database that cannot be reached is 503 for every call that needs
    // it, never a 500 or a refusal of the token.
    void answers503WhileTheDatabaseIsDown_data()
    {
        QTest::addColumn<QString>("method");
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("body");
        QTest::newRow("generate") << "POST" << "/api/generate" << R"({"messages":[{"role":"user","markdown":"Hi"}]})";
        QTest::newRow("userinfo") << "GET" << "/api/token/userinfo" << "";
        QTest::newRow("refresh") << "POST" << "/api/token/refresh" << "refresh_token=abc";
        QTest::newRow("sign-in page") << "GET" << "/?mode=signin&port=53117" << "";
    }
    void answers503WhileTheDatabaseIsDown()
    {
        QFETCH(QString, method);
        QFETCH(QString, target);
        QFETCH(QString, body);
        const std::string token = signIn().first;
        UnreachableStore down;
        makeHost(withModel(), &down);
        const bool form = target == QStringLiteral("/api/token/refresh");
        const Answer answer = call(method == QStringLiteral("GET") ? http::verb::get : http::verb::post, target.toStdString(),
                                   body.toStdString(),
                                   {{"Authorization", "Bearer " + token},
                                    {"Content-Type", form ? "application/x-www-form-urlencoded" : "application/json"}});
        QCOMPARE(answer.status, 503u);
        QVERIFY(!answer.header("Retry-After").empty());
        QVERIFY(answer.body.find("database") != std::string::npos);
    }

    void analyzesTheScreenshot()
    {
        const std::string token = signIn().first;
        const std::string png = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x02\0\0\0\x03\x08\x02\0\0\0", 29);
        const std::string body = "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nWhat is this?\r\n"
                                 "--B\r\nContent-Disposition: form-data; name=\"image_data\"; filename=\"screenshot_from_bytes.png\"\r\n"
                                 "Content-Type: image/png\r\n\r\n" + png + "\r\n--B--\r\n";
        const Answer answer = api(http::verb::post, "/api/analyze", token, body, "multipart/form-data; boundary=B");
        QCOMPARE(answer.status, 200u);
        QCOMPARE(QString::fromStdString(answer.object()["analysis"].get<std::string>()),
                 QStringLiteral("Stand-in answer to: What is this? (with an image of 29 bytes, image/png, 2x3 pixels)"));
        const auto received = _model->received();
        QCOMPARE(received.size(), std::size_t(1));
        const json content = received[0].body["messages"][0]["content"];
        QCOMPARE(QString::fromStdString(content[1]["image_url"]["url"].get<std::string>()),
                 QString::fromStdString("data:image/png;base64," + base64Encode(png)));
        const Answer notPng = api(http::verb::post, "/api/analyze", token,
                                  "--B\r\nContent-Disposition: form-data; name=\"prompt\"\r\n\r\nx\r\n--B\r\nContent-Disposition: "
                                  "form-data; name=\"image_data\"\r\n\r\nGIF89a\r\n--B--\r\n",
                                  "multipart/form-data; boundary=B");
        QCOMPARE(notPng.status, 400u);
    }

    void answersWithANoticeWithoutAModel_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("field");
        QTest::newRow("generate") << "/api/generate" << "markdown";
        QTest::newRow("namechat") << "/api/namechat" << "error";
        QTest::newRow("predict") << "/api/predict" << "prediction";
    }
    void answersWithANoticeWithoutAModel()
    {
        QFETCH(QString, path);
        QFETCH(QString, field);
        makeHost(Settings{});
        const std::string token = signIn().first;
        const bool get = path == QLatin1String("/api/predict");
        const Answer answer = api(get ? http::verb::get : http::verb::post, path.toStdString(), token,
                                  get ? std::string() : R"({"messages":[{"role":"user","markdown":"Hi"}]})");
        QCOMPARE(answer.status, 200u);
        QVERIFY(QString::fromStdString(answer.object()[field.toStdString()].get<std::string>())
                    .startsWith(QStringLiteral("No model is connected to this service: start it with --model-url")));
    }

    void limitsTheRateOfAiCalls()
    {
        Settings settings = withModel();
        settings.rateLimitPerMinute = 2;
        makeHost(settings);
        _now -= _now % 60;
        const std::string token = signIn().first;
        QCOMPARE(api(http::verb::get, "/api/predict", token).status, 200u);
        QCOMPARE(api(http::verb::get, "/api/predict", token).status, 200u);
        const Answer refused = api(http::verb::get, "/api/predict", token);
        QCOMPARE(refused.status, 429u);
        QCOMPARE(QString::fromStdString(refused.header("Retry-After")), QStringLiteral("60"));
        QCOMPARE(api(http::verb::get, "/api/token/userinfo", token).status, 200u);  // not an AI call
        QCOMPARE(_model->received().size(), std::size_t(2));
    }

    void refusesJsonThatIsNotTheProtocol()
    {
        const std::string token = signIn().first;
        const Answer notJson = api(http::verb::post, "/api/generate", token, "{not json");
        QCOMPARE(notJson.status, 400u);
        QVERIFY(notJson.object()["error"].get<std::string>().rfind("The body is not JSON", 0) == 0);
        QCOMPARE(api(http::verb::post, "/api/generate", token, R"({"messages":[]})").status, 400u);
        QCOMPARE(api(http::verb::post, "/api/namechat", token, R"({"messages":[{"role":"x","markdown":"y"}]})").status, 400u);
        QVERIFY(_model->received().empty());
    }

    void drawsTheAvatar()
    {
        const Answer answer = get("/avatar/avatar-key-1.png");
        QCOMPARE(answer.status, 200u);
        QCOMPARE(QString::fromStdString(answer.header("Content-Type")), QStringLiteral("image/png"));
        const QImage image = QImage::fromData(QByteArray::fromStdString(answer.body), "PNG");
        QCOMPARE(image.size(), QSize(96, 96));
        const QRgb background = image.pixel(2, 2);
        QVERIFY(background != qRgb(255, 255, 255));
        int white = 0;
        for (int y = 0; y < 96; ++y) {
            for (int x = 0; x < 96; ++x) {
                white += image.pixel(x, y) == qRgb(255, 255, 255);
            }
        }
        QVERIFY2(white > 300 && white < 96 * 96 / 2, qPrintable(QString::number(white)));  // the initials' strokes
        QCOMPARE(get("/avatar/unknown.png").status, 404u);
        QCOMPARE(get("/avatar/../x.png").status, 404u);
    }

    void servesOnlyTheDownloadsFolder_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<unsigned>("status");
        QTest::addColumn<QString>("body");
        QTest::newRow("the catalog") << "/downloads/_versions.json" << 200u << "[{\"build\":2}]";
        QTest::newRow("an installer") << "/downloads/varnu-setup-1.0.1.exe" << 200u << "MZ installer";
        QTest::newRow("a parent folder") << "/downloads/../secret.txt" << 404u << "";
        QTest::newRow("an encoded parent folder") << "/downloads/%2e%2e/secret.txt" << 404u << "";
        QTest::newRow("a link out of the folder") << "/downloads/link-out.txt" << 404u << "";
        QTest::newRow("a link inside the folder") << "/downloads/link-in.exe" << 200u << "MZ installer";
        QTest::newRow("a subfolder") << "/downloads/sub" << 404u << "";
        QTest::newRow("missing") << "/downloads/missing.exe" << 404u << "";
    }
    void servesOnlyTheDownloadsFolder()
    {
        QFETCH(QString, path);
        QFETCH(unsigned, status);
        QFETCH(QString, body);
        const std::filesystem::path root = _dir.path().toStdString() + "/site";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "downloads" / "sub");
        std::ofstream(root / "downloads" / "_versions.json") << "[{\"build\":2}]";
        std::ofstream(root / "downloads" / "varnu-setup-1.0.1.exe") << "MZ installer";
        std::ofstream(root / "secret.txt") << "secret";
        std::filesystem::create_symlink(root / "secret.txt", root / "downloads" / "link-out.txt");
        std::filesystem::create_symlink(root / "downloads" / "varnu-setup-1.0.1.exe", root / "downloads" / "link-in.exe");
        Settings settings = withModel();
        settings.downloads = (root / "downloads").string();
        makeHost(settings);

        Request request{http::verb::get, path.toStdString(), 11};
        asio::io_context io;
        Reply reply;
        asio::co_spawn(io, handleOnce(_host.get(), request, "127.0.0.1"), [&reply](std::exception_ptr, Reply r) { reply = std::move(r); });
        io.run();
        QCOMPARE(reply.status(), status);
        if (status == 200u) {
            QCOMPARE(QString::fromStdString(replyBody(reply)), body);
        }
    }

    // The catalog names the SHA-256 of each installer served beside it;
    // entries for files elsewhere, or with a SHA-256 of their own, stay.
    void publishesTheSha256OfServedInstallers()
    {
        const std::filesystem::path root = _dir.path().toStdString() + "/published";
        std::filesystem::remove_all(root);
        std::filesystem::create_directories(root / "downloads");
        const json entries = json::array({
            {{"build", 2}, {"autoUpdateUrl", "https://h/downloads/varnu-setup-1.0.1.exe?sig=1"}},
            {{"build", 3}, {"autoUpdateUrl", "https://cdn.example/other/varnu-setup-1.0.1.exe"}},
            {{"build", 4}, {"autoUpdateUrl", "https://h/downloads/varnu-setup-1.0.1.exe"}, {"sha256", "given"}},
            {{"build", 5}, {"autoUpdateUrl", "https://h/downloads/missing.exe"}},
            {{"build", 6}, {"autoUpdateUrl", "https://h/downloads/link-out.exe"}}});
        std::ofstream(root / "downloads" / "_versions.json") << entries.dump();
        std::ofstream(root / "downloads" / "varnu-setup-1.0.1.exe") << "MZ installer";
        std::ofstream(root / "secret.exe") << "secret";
        std::filesystem::create_symlink(root / "secret.exe", root / "downloads" / "link-out.exe");
        Settings settings = withModel();
        settings.downloads = (root / "downloads").string();
        makeHost(settings);

        Request request{http::verb::get, "/downloads/_versions.json", 11};
        asio::io_context io;
        Reply reply;
        asio::co_spawn(io, handleOnce(_host.get(), request, "127.0.0.1"), [&reply](std::exception_ptr, Reply r) { reply = std::move(r); });
        io.run();
        QCOMPARE(reply.status(), 200u);
        const json catalog = json::parse(replyBody(reply));
        QCOMPARE(catalog.size(), std::size_t(5));
        // sha256sum of "MZ installer".
        QCOMPARE(QString::fromStdString(catalog[0].value("sha256", std::string("none"))),
                 QStringLiteral("9bddb44627973bc5a5e0b20bf4a44cf2449f8b6ca1e8dfee0525b528ad80e020"));
        QVERIFY(!catalog[1].contains("sha256"));
        QCOMPARE(QString::fromStdString(catalog[2].value("sha256", std::string("none"))), QStringLiteral("given"));
        QVERIFY(!catalog[3].contains("sha256"));
        QVERIFY(!catalog[4].contains("sha256"));
        QCOMPARE(QString::fromStdString(std::string(std::get<StringResponse>(reply.message)[http::field::cache_control])),
                 QStringLiteral("no-cache"));
    }

    void publishesAnEmptyCatalogWithoutADownloadsFolder()
    {
        const Answer answer = get("/downloads/_versions.json");
        QCOMPARE(answer.status, 200u);
        QCOMPARE(QString::fromStdString(answer.body), QStringLiteral("[]"));
        QCOMPARE(get("/downloads/varnu-setup.exe").status, 404u);
    }
};

QTEST_GUILESS_MAIN(ServiceHostTest)
#include "tst_service_host.moc"
