#include "service/host/model_connection.h"

#include "service/core/chat_mapping.h"
#include "service/net/http_client.h"

#include <algorithm>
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

ModelConnection::ModelConnection(const Settings &settings, std::string apiKey, std::chrono::milliseconds skipFor)
    : _skipFor(skipFor), _apiKey(std::move(apiKey)), _model(settings.model), _visionModel(settings.visionModel),
      _timeout(settings.modelTimeoutSeconds), _tls(makeClientTlsContext())
{
    for (const std::string &base : settings.modelUrls) {
        const ParsedUrl url = parseUrl(base);  // checked on the command line already
        Server server;
        server.base = url.path == "/" ? base + "/v1" : base;
        server.origin = url.origin();
        _servers.push_back(std::move(server));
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

std::string ModelConnection::baseUrls() const
{
    std::string all;
    for (const Server &server : _servers) {
        all += (all.empty() ? "" : ", ") + server.base;
    }
    return all;
}

std::vector<std::size_t> ModelConnection::_order()
{
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard lock(_mutex);
    const std::size_t first = _next++ % _servers.size();
    std::vector<std::size_t> ready;
    std::vector<std::size_t> skipped;
    for (std::size_t i = 0; i < _servers.size(); ++i) {
        const std::size_t index = (first + i) % _servers.size();
        (_servers[index].skipUntil <= now ? ready : skipped).push_back(index);
    }
    // When every server failed lately, they are tried anyway, the one whose
    // pause ends first first: a call is never refused without a try.
    std::stable_sort(skipped.begin(), skipped.end(),
                     [this](std::size_t a, std::size_t b) { return _servers[a].skipUntil < _servers[b].skipUntil; });
    ready.insert(ready.end(), skipped.begin(), skipped.end());
    return ready;
}

void ModelConnection::_skip(std::size_t server)
{
    std::lock_guard lock(_mutex);
    _servers[server].skipUntil = std::chrono::steady_clock::now() + _skipFor;
}

boost::asio::awaitable<ModelAnswer> ModelConnection::_send(std::string path, std::string body)
{
    ModelAnswer answer;
    for (const std::size_t index : _order()) {
        bool serverFailed = false;
        boost::asio::awaitable<ModelAnswer> posting = _post(_servers[index], path, body, serverFailed);
        answer = co_await std::move(posting);
        if (answer.content || !serverFailed) {
            co_return answer;  // answered, or refused the call itself (4xx): the same elsewhere
        }
        _skip(index);
        if (answer.timedOut) {
            co_return answer;  // the call's time is used up
        }
    }
    co_return answer;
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

// serverFailed: the server was not reached, broke off, timed out or failed
// on its side (5xx), so it is skipped for a while; but for a time-out,
// another server may take the call.
boost::asio::awaitable<ModelAnswer> ModelConnection::_post(const Server &server, std::string path, std::string body,
                                                           bool &serverFailed)
{
    ClientRequest request;
    request.method = body.empty() ? http::verb::get : http::verb::post;
    request.url = server.base + path;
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
    const std::string where = "The model server at " + server.origin;
    ModelAnswer answer;
    answer.server = server.origin;
    serverFailed = result.failure != ClientResult::Failure::none || result.status >= 500;
    answer.timedOut = result.failure == ClientResult::Failure::timedOut;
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
    boost::asio::awaitable<ModelAnswer> listing = _send("/models", {});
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
        error = "The model server at " + listed.server + " lists no models (start it with --model NAME).";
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
        _send("/chat/completions", request.dump(-1, ' ', false, json::error_handler_t::replace));
    ModelAnswer raw = co_await std::move(posting);
    if (!raw.content) {
        co_return raw;
    }
    try {
        answer.content = completionContent(json::parse(*raw.content));
    } catch (const std::exception &) {
        answer.error = "The model server at " + raw.server + " sent an answer that is not JSON.";
        co_return answer;
    }
    if (!answer.content) {
        answer.error = "The model server at " + raw.server + " sent an answer without content.";
    }
    co_return answer;
}

} // namespace varnu::service
