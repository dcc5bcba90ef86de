// The service calls: the retry-after-refresh wrapper and the chat,
// naming, picture and prediction endpoints it runs.
#include "app/models/api_service.h"

#include "app/models/service_answer.h"
#include "utils/app_logger.h"
#include "utils/async.h"
#include "utils/log_notation.h"

#include <QElapsedTimer>

using json = nlohmann::ordered_json;
using serviceAnswer::decodeObject;
using serviceAnswer::optionalText;

QCoro::Task<std::optional<HttpResponse>> ApiService::_callServiceWithRetry(Attempt attempt)
{
    QCoro::Task<> loaded = _tokensLoaded();
    co_await std::move(loaded);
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
