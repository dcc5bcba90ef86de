#include "app/models/api_service.h"

#include "app/models/app_settings.h"
#include "app/models/environment.h"
#include "app/models/service_answer.h"
#include "host/network/http_session.h"
#include "host/network/loopback_listener.h"
#include "host/platform/browser_launcher.h"
#include "host/platform/window_operations.h"
#include "host/platform/preference_store.h"
#include "host/platform/secure_store.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/dialog_service.h"
#include "utils/log_notation.h"

#include <QElapsedTimer>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <exception>
#include <stdexcept>

using json = nlohmann::ordered_json;
using serviceAnswer::decodeObject;
using serviceAnswer::optionalText;

namespace {

const QString kIdToken = QStringLiteral("id_token");
const QString kRefreshToken = QStringLiteral("refresh_token");

QString fromStd(const std::string &text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// Parses an address; an unusable one is a failure of the request.
QUrl parseUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        throw HttpTransportError(QStringLiteral("Invalid URL \"%1\": %2").arg(text, url.errorString()), false);
    }
    if (url.host().isEmpty()) {
        throw HttpTransportError(QStringLiteral("No host specified in URI ") + text, false);
    }
    return url;
}

// Whether a request failed in its TLS handshake; the request primitives
// keep that when they wrap the failure in their own text.
bool handshakeFailed(const std::exception &error)
{
    const auto *transport = dynamic_cast<const HttpTransportError *>(&error);
    return transport && transport->handshakeFailed();
}

QNetworkRequest serviceRequest(const QUrl &url)
{
    QNetworkRequest request(url);
    // A redirect may only stay on the service's origin: the Authorization
    // header must never follow it elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

QByteArray quotedParameter(const QString &value)
{
    QByteArray bytes = value.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

} // namespace

// Every co_await below awaits a named task: GCC 12 destroys temporaries of
// a co_await full-expression twice when an exception leaves it, so the
// arguments are built (and destroyed) in a statement of their own.

const QString ApiService::redacted = QStringLiteral("<redacted>");

ApiService &ApiService::instance()
{
    // Created on first use and never freed.
    static ApiService *const service = new ApiService();
    return *service;
}

ApiService &apiService = ApiService::instance();

QString ApiService::serviceUrl(const QString &path)
{
    return QStringLiteral("https://") + Environment::instance().varnuHost() + path;
}

QByteArray ApiService::_bearer() const
{
    return "Bearer " + _idToken.value_or(QString()).toUtf8();
}

QCoro::Task<> ApiService::ensureInitialized()
{
    _idToken.reset();
    _refreshToken.reset();
    try {
        auto loading = _loadTokens();
        co_await std::move(loading);
    } catch (const std::exception &error) {
        // An unreachable key store (no secret service, a locked keyring)
        // must not keep the program from starting: the user is treated as
        // signed out for this run, and tokens still waiting in the
        // preference store stay there for the next one.
        _idToken.reset();
        _refreshToken.reset();
        alog.e(QStringLiteral("ERROR: apiService.ensureInitialized: ") + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<> ApiService::_loadTokens()
{
    SecureStore &secure = SecureStore::instance();
    auto readId = secure.read(kIdToken);
    std::optional<QString> idToken = co_await std::move(readId);
    auto readRefresh = secure.read(kRefreshToken);
    std::optional<QString> refreshToken = co_await std::move(readRefresh);
    if (!idToken || !refreshToken) {
        // Older versions kept the tokens in the preference store: move them.
        PreferenceStore &prefs = PreferenceStore::instance();
        const std::optional<QString> prefsIdToken = prefs.readText(kIdToken);
        const std::optional<QString> prefsRefreshToken = prefs.readText(kRefreshToken);
        if (prefsIdToken && prefsRefreshToken) {
            auto writeId = secure.write(kIdToken, *prefsIdToken);
            co_await std::move(writeId);
            auto writeRefresh = secure.write(kRefreshToken, *prefsRefreshToken);
            co_await std::move(writeRefresh);
            prefs.remove(kIdToken);
            prefs.remove(kRefreshToken);
            idToken = prefsIdToken;
            refreshToken = prefsRefreshToken;
        }
    }
    if (idToken && refreshToken) {
        _idToken = idToken;
        _refreshToken = refreshToken;
    }
}

QCoro::Task<HttpResponse> ApiService::_performGetRequest(QString url)
{
    try {
        QNetworkRequest request = serviceRequest(parseUrl(url));
        request.setRawHeader("Authorization", _bearer());
        auto read = readHttpReply(HttpSession::instance().get(request), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR in GET request: ") + text);
        throw HttpTransportError(QStringLiteral("Failed to perform GET request: ") + text, handshakeFailed(error));
    }
}

QCoro::Task<HttpResponse> ApiService::_performPostRequest(QString url, json body)
{
    try {
        QNetworkRequest request = serviceRequest(parseUrl(url));
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Authorization", _bearer());
        const QByteArray bytes = QByteArray::fromStdString(body.dump(-1, ' ', false, json::error_handler_t::replace));
        auto read = readHttpReply(HttpSession::instance().post(request, bytes), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR in POST request: ") + text);
        throw HttpTransportError(QStringLiteral("Failed to perform POST request: ") + text, handshakeFailed(error));
    }
}

QByteArray encodeMultipartFormData(const MultipartRequest &request, const QByteArray &boundary)
{
    const QByteArray delimiter = "--" + boundary + "\r\n";
    QList<QByteArray> heads;
    qsizetype size = 0;
    for (const auto &[name, value] : request.fields) {
        heads.append("Content-Disposition: form-data; name=" + quotedParameter(name) + "\r\n\r\n" + value.toUtf8());
        size += delimiter.size() + heads.last().size() + 2;
    }
    for (const MultipartRequest::FilePart &file : request.files) {
        heads.append("Content-Disposition: form-data; name=" + quotedParameter(file.field) +
                     "; filename=" + quotedParameter(file.fileName) + "\r\nContent-Type: " + file.mediaType.toUtf8() +
                     "\r\n\r\n");
        size += delimiter.size() + heads.last().size() + file.bytes.size() + 2;
    }
    size += 2 + boundary.size() + 4;

    QByteArray body;
    body.reserve(size);
    qsizetype index = 0;
    for (qsizetype i = 0; i < request.fields.size(); ++i, ++index) {
        body += delimiter;
        body += heads[index];
        body += "\r\n";
    }
    for (const MultipartRequest::FilePart &file : request.files) {
        body += delimiter;
        body += heads[index++];
        body += file.bytes;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QCoro::Task<HttpResponse> ApiService::_performMultipartStreamedPost(MultipartRequest multipart)
{
    try {
        QNetworkRequest request = serviceRequest(parseUrl(multipart.url));
        for (const auto &[name, value] : multipart.headers) {
            request.setRawHeader(name, value);
        }
        // The whole body in one buffer: the network layer sends it from
        // there without another copy of the picture.
        const QByteArray boundary = "varnu-" + QUuid::createUuid().toRfc4122().toHex();
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        const QByteArray body = encodeMultipartFormData(multipart, boundary);
        auto read = readHttpReply(HttpSession::instance().post(request, body), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR in multipart streamed POST request: ") + text);
        throw HttpTransportError(QStringLiteral("Failed to perform multipart streamed POST request: ") + text, handshakeFailed(error));
    }
}

QCoro::Task<std::optional<HttpResponse>> ApiService::_callServiceWithRetry(Attempt attempt)
{
    if (!_idToken || !_refreshToken) {
        throw MissingTokensError("User tokens are missing from the session.");
    }
    alog.i(QStringLiteral("_callServiceWithRetry"));
    const quint64 signOuts = _signOuts;
    auto firstRun = attempt();
    HttpResponse first = co_await std::move(firstRun);
    alog.i(QStringLiteral("  _callServiceWithRetry (1st attempt): status code = ") + QString::number(first.statusCode));
    if (first.statusCode != 401) {
        co_return first;
    }
    if (_signOuts != signOuts) {
        // Signed out meanwhile: there is nothing to refresh.
        co_return std::nullopt;
    }
    auto refresh = _tryRefreshToken();
    const bool refreshed = co_await std::move(refresh);
    if (_signOuts != signOuts) {
        // Nothing to repeat, and nothing to clear: the tokens in force now
        // may already be those of a new sign-in.
        co_return std::nullopt;
    }
    if (refreshed) {
        // The attempt reads the token when it runs, so it carries the new one.
        auto secondRun = attempt();
        HttpResponse second = co_await std::move(secondRun);
        alog.i(QStringLiteral("  _callServiceWithRetry (2nd attempt): status code = ") +
               QString::number(second.statusCode));
        co_return second;
    }
    alog.w(QStringLiteral("  Token refresh failed. The user should be signed-out now."));
    launchDetached(clearTokens(), QStringLiteral("clearTokens"));
    co_return std::nullopt;
}

QCoro::Task<bool> ApiService::_tryRefreshToken()
{
    alog.i(QStringLiteral("_tryRefreshToken()"));
    const quint64 signOuts = _signOuts;
    try {
        QNetworkRequest request = serviceRequest(parseUrl(serviceUrl(QStringLiteral("/api/token/refresh"))));
        request.setRawHeader("Content-Type", "application/x-www-form-urlencoded; charset=utf-8");
        const QByteArray form = "refresh_token=" + QUrl::toPercentEncoding(_refreshToken.value_or(QString()));
        auto read = readHttpReply(HttpSession::instance().post(request, form), maxAnswerBytes);
        const HttpResponse response = co_await std::move(read);
        alog.i(QStringLiteral("_tryRefreshToken: response.statusCode = ") + QString::number(response.statusCode));
        if (response.statusCode != 200 || _signOuts != signOuts) {
            co_return false;
        }
        const json object = decodeObject(response.body);
        json shown = object;
        for (const char *key : {"idToken", "refreshToken"}) {
            if (shown.contains(key)) {
                shown[key] = redacted.toStdString();
            }
        }
        alog.i(QStringLiteral("  obj = ") + logExcerpt(logNotation(shown)));

        SecureStore &secure = SecureStore::instance();
        auto saveId = _savePref(secure, kIdToken, object, QStringLiteral("idToken"), _idToken);
        std::optional<QString> idToken = co_await std::move(saveId);
        if (_signOuts != signOuts) {
            co_return false;
        }
        _idToken = std::move(idToken);
        auto saveRefresh = _savePref(secure, kRefreshToken, object, QStringLiteral("refreshToken"), _refreshToken);
        std::optional<QString> refreshToken = co_await std::move(saveRefresh);
        if (_signOuts != signOuts) {
            co_return false;
        }
        _refreshToken = std::move(refreshToken);
        auto recordIdentity = appSettings.setUserInfo(_extractUserInfo(object));
        co_await std::move(recordIdentity);
        co_return true;
    } catch (const HttpTransportError &error) {
        if (error.handshakeFailed()) {
            alog.e(QStringLiteral("_tryRefreshToken had HandshakeException: ") + QString::fromUtf8(error.what()));
        } else {
            alog.e(QStringLiteral("_tryRefreshToken had an unexpected error: ") + QString::fromUtf8(error.what()));
        }
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("_tryRefreshToken had an unexpected error: ") + QString::fromUtf8(error.what()));
    }
    // The tokens keep whatever values they reached; the caller repeats once.
    co_return true;
}

QCoro::Task<std::optional<QString>> ApiService::_savePref(SecureStore &store, QString key, json object,
                                                          QString objectKey, std::optional<QString> current)
{
    const auto found = object.find(objectKey.toStdString());
    if (found == object.end() || found->is_null()) {
        co_return current;
    }
    const QString value = found->is_string() ? fromStd(found->get_ref<const std::string &>()) : logNotation(*found);
    if (current && value == *current) {
        co_return current;
    }
    auto write = store.write(key, value);
    co_await std::move(write);
    co_return value;
}

QCoro::Task<> ApiService::_saveTokens(QString idToken, QString refreshToken)
{
    _idToken = idToken;
    _refreshToken = refreshToken;
    SecureStore &secure = SecureStore::instance();
    auto writeId = secure.write(kIdToken, idToken);
    co_await std::move(writeId);
    auto writeRefresh = secure.write(kRefreshToken, refreshToken);
    co_await std::move(writeRefresh);
}

QCoro::Task<> ApiService::clearTokens()
{
    _idToken.reset();
    _refreshToken.reset();
    SecureStore &secure = SecureStore::instance();
    auto removeId = secure.remove(kIdToken);
    co_await std::move(removeId);
    auto removeRefresh = secure.remove(kRefreshToken);
    co_await std::move(removeRefresh);
}

QCoro::Task<> ApiService::signOut()
{
    ++_signOuts;
    try {
        auto clearing = clearTokens();
        co_await std::move(clearing);
    } catch (const std::exception &error) {
        // The tokens are gone from memory; the key store may still hold them.
        const QString text = QString::fromUtf8(error.what());
        alog.e(QStringLiteral("ERROR: signOut: ") + text);
        dialogService.error(QStringLiteral("Could not remove the sign-in from the key store: ") + text);
    }
    auto clearing = appSettings.clearUserInfo();
    co_await std::move(clearing);
}

std::optional<UserInfo> ApiService::_extractUserInfo(const json &object)
{
    return serviceAnswer::extractUserInfo(object);
}

QCoro::Task<std::optional<QString>> ApiService::_callChatEndpoint(QString operation, QString path,
                                                                  std::optional<QList<ChatMessagePtr>> messages,
                                                                  std::optional<bool> useSearchTool)
{
    if (!messages) {
        co_return std::nullopt;
    }
    alog.d(QStringLiteral("%1: %2 messages:").arg(operation).arg(messages->size()));
    json list = json::array();
    for (const ChatMessagePtr &message : *messages) {
        if (!message) {
            continue;
        }
        const QString role = message->role();
        alog.d(QStringLiteral("  [") + role + QStringLiteral("] ") + message->markdown());
        if (role == MessageRole::thinking || role == MessageRole::error) {
            continue;
        }
        list.push_back(json{{"role", role.toStdString()}, {"markdown", message->markdown().toStdString()}});
    }
    json body = json{{"messages", std::move(list)}};
    if (useSearchTool) {
        body["useSearchTool"] = *useSearchTool;
    }

    const QString url = serviceUrl(path);
    auto call = _callServiceWithRetry([this, url, body] { return _performPostRequest(url, body); });
    const std::optional<HttpResponse> response = co_await std::move(call);
    if (!response) {
        co_return std::nullopt;
    }
    if (response->statusCode == 200) {
        const json object = decodeObject(response->body);
        if (object.contains("error")) {
            alog.e(QStringLiteral("ERROR %1: Server returned an error: ").arg(operation) + logExcerpt(logNotation(object["error"])));
            co_return std::nullopt;
        }
        if (object.contains("markdown")) {
            co_return optionalText(object, "markdown");
        }
        alog.e(QStringLiteral("ERROR %1: Response is missing the \"markdown\" field: ").arg(operation) +
               logExcerpt(logNotation(object)));
        co_return std::nullopt;
    }
    alog.e(QStringLiteral("%1: response.statusCode = %2; response.headers = ")
               .arg(operation)
               .arg(response->statusCode) +
           logNotation(response->headers));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ApiService::callGenerate(std::optional<QList<ChatMessagePtr>> messages,
                                                             bool useSearchTool)
{
    auto call = _callChatEndpoint(QStringLiteral("callGenerate"), QStringLiteral("/api/generate"), std::move(messages),
                                  useSearchTool);
    co_return co_await std::move(call);
}

QCoro::Task<std::optional<QString>> ApiService::callNameChat(std::optional<QList<ChatMessagePtr>> messages)
{
    auto call = _callChatEndpoint(QStringLiteral("callNameChat"), QStringLiteral("/api/namechat"), std::move(messages),
                                  std::nullopt);
    co_return co_await std::move(call);
}

QCoro::Task<HttpResponse> ApiService::_analyzeAttempt(QString prompt, QByteArray pngBytes)
{
    MultipartRequest request;
    request.url = serviceUrl(QStringLiteral("/api/analyze"));
    request.fields.append({QStringLiteral("prompt"), prompt});
    request.files.append({QStringLiteral("image_data"), QStringLiteral("screenshot_from_bytes.png"),
                          QStringLiteral("image/png"), pngBytes});
    request.headers.append({"Authorization", _bearer()});
    auto post = _performMultipartStreamedPost(std::move(request));
    co_return co_await std::move(post);
}

QCoro::Task<std::optional<QString>> ApiService::callAnalyzeImage(QString prompt, QByteArray pngBytes)
{
    QElapsedTimer stopwatch;
    stopwatch.start();
    auto call = _callServiceWithRetry([this, prompt, pngBytes] { return _analyzeAttempt(prompt, pngBytes); });
    const std::optional<HttpResponse> response = co_await std::move(call);
    alog.i(QStringLiteral("callAnalyzeImage took ") + secondsNotation(stopwatch.elapsed()) + QStringLiteral(" seconds"));
    if (!response) {
        co_return std::nullopt;
    }
    const json object = decodeObject(response->body);
    if (std::optional<QString> analysis = optionalText(object, "analysis")) {
        co_return analysis;
    }
    alog.e(QStringLiteral("ERROR: analysis is missing from the return object: ") + logExcerpt(logNotation(object)));
    co_return std::nullopt;
}

QCoro::Task<std::optional<QString>> ApiService::callPredict()
{
    const QString url = serviceUrl(QStringLiteral("/api/predict"));
    auto call = _callServiceWithRetry([this, url] { return _performGetRequest(url); });
    const std::optional<HttpResponse> response = co_await std::move(call);
    if (!response) {
        co_return std::nullopt;
    }
    co_return optionalText(decodeObject(response->body), "prediction");
}

QCoro::Task<> ApiService::_callGetUserInfo()
{
    alog.i(QStringLiteral("callGetUserInfo()"));
    const quint64 signOuts = _signOuts;
    const QString url = serviceUrl(QStringLiteral("/api/token/userinfo"));
    auto call = _callServiceWithRetry([this, url] { return _performGetRequest(url); });
    const std::optional<HttpResponse> response = co_await std::move(call);
    if (!response) {
        alog.i(QStringLiteral("  response is null; exiting getUserInfo()"));
        co_return;
    }
    if (_signOuts != signOuts) {
        alog.i(QStringLiteral("  signed out meanwhile; the identity is dropped"));
        co_return;
    }
    alog.i(QStringLiteral("  response.body = ") + logExcerpt(response->body));
    const std::optional<UserInfo> info = _extractUserInfo(decodeObject(response->body));
    // The avatar download and the preference writes go on after this call.
    launchDetached(appSettings.setUserInfo(info), QStringLiteral("setUserInfo"));
}

QString ApiService::signInUrl(quint16 port)
{
    return QStringLiteral("https://") + Environment::instance().varnuHost() + QStringLiteral("?mode=signin&port=") +
        QString::number(port);
}

QCoro::Task<> ApiService::startSignIn()
{
    alog.i(QStringLiteral("apiSession:startSignIn()"));
    // Closed when this operation ends, however it ends.
    LoopbackListener listener;
    listener.listen();
    alog.i(QStringLiteral("Listening on http://localhost:") + QString::number(listener.port()));

    const QString url = signInUrl(listener.port());
    alog.i(QStringLiteral("Opening the page ") + url + QStringLiteral(" for sign-in..."));
    if (!BrowserLauncher::instance().openUrl(QUrl(url))) {
        throw std::runtime_error(QStringLiteral("Could not launch %1").arg(url).toStdString());
    }

    std::unique_ptr<LoopbackExchange> exchange;
    QString idToken;
    QString refreshToken;
    for (;;) {
        auto next = listener.nextRequest();
        exchange = co_await std::move(next);
        const LoopbackRequest &request = exchange->request();
        alog.i(QStringLiteral("Ephemeral server got a request: ") + QString::fromStdString(request.description()));
        // An empty value counts as missing: it is no token.
        const std::optional<std::string> token = request.queryValue("token");
        const std::optional<std::string> refresh = request.queryValue("refresh");
        const bool hasToken = token && !token->empty();
        const bool hasRefresh = refresh && !refresh->empty();
        alog.i(QStringLiteral("Ephemeral server received idToken: ") + (hasToken ? redacted : QStringLiteral("null")));
        alog.i(QStringLiteral("Ephemeral server received refreshToken: ") +
               (hasRefresh ? redacted : QStringLiteral("null")));
        if (hasToken && hasRefresh) {
            idToken = QString::fromStdString(*token);
            refreshToken = QString::fromStdString(*refresh);
            break;
        }
        alog.e(QStringLiteral("We did not receive both tokens"));
        exchange->respond(400, "text/plain; charset=utf-8", "Invalid response");
        exchange.reset();
        alog.i(QStringLiteral("Wrote response to browser, but not closing ephemeral server so we can try again"));
    }

    auto save = _saveTokens(idToken, refreshToken);
    co_await std::move(save);
    alog.i(QStringLiteral("Saved the tokens locally"));

    exchange->respond(200, "text/html; charset=utf-8",
                      "<html><body style=\"display: flex; align-items: center; justify-content: center\">"
                      "<h2>Login successful. You can close this tab.</h2></body></html>");
    exchange.reset();
    alog.i(QStringLiteral("Wrote the response to the browser"));

    if (_window) {
        auto show = _window->show();
        co_await std::move(show);
        auto focus = _window->focus();
        co_await std::move(focus);
    }
    alog.i(QStringLiteral("Brought our app back to the front"));

    listener.close();
    alog.i(QStringLiteral("Closed the ephemeral server"));

    alog.i(QStringLiteral("About to callGetUserInfo()"));
    auto userInfo = _callGetUserInfo();
    co_await std::move(userInfo);
    alog.i(QStringLiteral("Done with callGetUserInfo()"));
}
