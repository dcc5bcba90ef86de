#include "service/host/model_connection.h"

#include "service/core/chat_mapping.h"
#include "service/net/http_client.h"

#include <cstdio>

namespace varnu::service {

using json = nlohmann::ordered_json;
namespace http = boost::beast::http;

namespace {

// The message of an OpenAI-style error answer ({"error":{"message":...}}
// or {"error":"..."}), cut short; empty when there is none.
std::string errorMessageOf(const std::string &body)
{
    try {
        const json answer = json::parse(body);
        std::string message;
        if (answer.is_object() && answer.contains("error")) {
            const json &error = answer["error"];
            if (error.is_string()) {
                message = error.get<std::string>();
            } else if (error.is_object() && error.contains("message") && error["message"].is_string()) {
                message = error["message"].get<std::string>();
            }
        }
        if (message.size() > 300) {
            message = message.substr(0, 300) + "...";
        }
        return message;
    } catch (const std::exception &) {
        return {};
    }
}

} // namespace

ModelConnection::ModelConnection(const Settings &settings, std::string apiKey)
    : _apiKey(std::move(apiKey)), _model(settings.model), _visionModel(settings.visionModel),
      _timeout(settings.modelTimeoutSeconds), _tls(makeClientTlsContext())
{
    if (!settings.modelUrl.empty()) {
        const ParsedUrl url = parseUrl(settings.modelUrl);  // checked on the command line already
        _base = settings.modelUrl;
        if (url.path == "/") {
            _base += "/v1";
        }
    }
    if (!settings.searchTool.empty()) {
        if (settings.searchTool.front() == '{') {
            _searchTool = json::parse(settings.searchTool);
        } else {
            _searchTool = json{{"type", settings.searchTool}};
        }
    }
}

std::string ModelConnection::notConnectedNotice()
{
    return "No model is connected to this service: start it with --model-url URL (an OpenAI-compatible server, "
           "for example http://127.0.0.1:11434/v1 for Ollama) and --model NAME.";
}

std::string ModelConnection::origin() const
{
    try {
        return parseUrl(_base).origin();
    } catch (const std::exception &) {
        return _base;
    }
}

json ModelConnection::searchToolFor(bool wanted)
{
    if (!wanted) {
        return nullptr;
    }
    if (_searchTool.is_null() && !_toldNoSearchTool.exchange(true)) {
        std::fprintf(stderr, "varnu-service: the program asked for the search tool, but the model server offers none "
                             "(--search-tool); answering without it\n");
    }
    return _searchTool;
}

boost::asio::awaitable<ModelAnswer> ModelConnection::_post(std::string path, std::string body)
{
    ClientRequest request;
    request.method = body.empty() ? http::verb::get : http::verb::post;
    request.url = _base + path;
    if (!body.empty()) {
        request.contentType = "application/json";
        request.body = std::move(body);
    }
    if (!_apiKey.empty()) {
        request.headers.emplace_back("Authorization", "Bearer " + _apiKey);
    }
    request.timeout = _timeout;
    boost::asio::awaitable<ClientResult> fetching = fetch(std::move(request), _tls);
    const ClientResult result = co_await std::move(fetching);
    const std::string where = "The model server at " + origin();
    ModelAnswer answer;
    switch (result.failure) {
    case ClientResult::Failure::timedOut:
        answer.error = where + " did not answer in " + std::to_string(_timeout.count()) + " s.";
        co_return answer;
    case ClientResult::Failure::unreachable:
        answer.error = where + " could not be reached (" + result.detail + ").";
        co_return answer;
    case ClientResult::Failure::broken:
    case ClientResult::Failure::badUrl:
        answer.error = where + " broke off the exchange (" + result.detail + ").";
        co_return answer;
    case ClientResult::Failure::none: break;
    }
    if (result.status < 200 || result.status > 299) {
        const std::string message = errorMessageOf(result.body);
        answer.error = where + " answered " + std::to_string(result.status) + (message.empty() ? "." : ": " + message);
        co_return answer;
    }
    answer.content = result.body;  // the raw answer; complete() reads it
    co_return answer;
}

boost::asio::awaitable<std::string> ModelConnection::_defaultModel(std::string &error)
{
    {
        std::lock_guard lock(_mutex);
        if (!_listedModel.empty()) {
            co_return _listedModel;
        }
    }
    boost::asio::awaitable<ModelAnswer> listing = _post("/models", {});
    const ModelAnswer listed = co_await std::move(listing);
    if (!listed.content) {
        error = listed.error;
        co_return std::string();
    }
    try {
        const json models = json::parse(*listed.content);
        const std::string first = models.at("data").at(0).at("id").get<std::string>();
        std::lock_guard lock(_mutex);
        _listedModel = first;
        co_return first;
    } catch (const std::exception &) {
        error = "The model server at " + origin() + " lists no models (start it with --model NAME).";
        co_return std::string();
    }
}

boost::asio::awaitable<ModelAnswer> ModelConnection::complete(json request, bool vision)
{
    ModelAnswer answer;
    if (!configured()) {
        answer.error = notConnectedNotice();
        co_return answer;
    }
    std::string model = vision && !_visionModel.empty() ? _visionModel : _model;
    if (model.empty()) {
        boost::asio::awaitable<std::string> finding = _defaultModel(answer.error);
        model = co_await std::move(finding);
        if (model.empty()) {
            co_return answer;
        }
    }
    request["model"] = model;
    boost::asio::awaitable<ModelAnswer> posting =
        _post("/chat/completions", request.dump(-1, ' ', false, json::error_handler_t::replace));
    ModelAnswer raw = co_await std::move(posting);
    if (!raw.content) {
        co_return raw;
    }
    try {
        answer.content = completionContent(json::parse(*raw.content));
    } catch (const std::exception &) {
        answer.error = "The model server at " + origin() + " sent an answer that is not JSON.";
        co_return answer;
    }
    if (!answer.content) {
        answer.error = "The model server at " + origin() + " sent an answer without content.";
    }
    co_return answer;
}

} // namespace varnu::service
