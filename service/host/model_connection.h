#pragma once

// The service's model servers: OpenAI-compatible chat-completions APIs
// (Ollama, llama.cpp's server, vLLM, LM Studio, hosted services), called
// asynchronously on the caller's executor. Calls go to the servers in turn;
// a server that fails is skipped for a while, and a call it could not take
// (unreachable, broken off, a 5xx answer) goes on to the next one. Failures
// come back as a clear text for the program's error answers, never as an
// exception.

#include "service/core/settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace varnu::service {

struct ModelAnswer
{
    std::optional<std::string> content;  // the first choice's text
    std::string error;                   // set when there is no content
    std::string server;                  // the origin of the server asked last
    bool timedOut = false;               // the server asked last did not answer in time
};

class ModelConnection
{
public:
    // apiKey: sent as "Authorization: Bearer" when not empty. skipFor: how
    // long a server that failed gets no calls.
    ModelConnection(const Settings &settings, std::string apiKey,
                    std::chrono::milliseconds skipFor = std::chrono::seconds(30));

    bool configured() const { return !_servers.empty(); }
    // "No model is connected to this service: start it with --model-url ..."
    static std::string notConnectedNotice();
    // The API bases, e.g. http://127.0.0.1:11434/v1 (an empty path becomes
    // /v1), separated by ", ".
    std::string baseUrls() const;

    // Sends the chat-completions body (its "model" filled in: the vision or
    // the chat model, or the first the server lists) and reads the answer.
    boost::asio::awaitable<ModelAnswer> complete(nlohmann::ordered_json request, bool vision);

    // The search tool to offer for "useSearchTool", or null. Logs once that
    // there is none when the program asks for it without one.
    nlohmann::ordered_json searchToolFor(bool wanted);

    std::chrono::seconds timeout() const { return _timeout; }

private:
    struct Server
    {
        std::string base;
        std::string origin;  // scheme, host and port, for messages
        std::chrono::steady_clock::time_point skipUntil{};
    };
    // Sends to one server after another, starting with the next in turn that
    // is not being skipped, until one answers or every one was tried.
    boost::asio::awaitable<ModelAnswer> _send(std::string path, std::string body);
    boost::asio::awaitable<ModelAnswer> _post(const Server &server, std::string path, std::string body, bool &serverFailed);
    std::vector<std::size_t> _order();
    void _skip(std::size_t server);
    boost::asio::awaitable<std::string> _defaultModel(std::string &error);

    std::vector<Server> _servers;
    std::chrono::milliseconds _skipFor;
    std::size_t _next = 0;  // under _mutex
    std::string _apiKey;
    std::string _model;
    std::string _visionModel;
    nlohmann::ordered_json _searchTool;
    std::chrono::seconds _timeout;
    boost::asio::ssl::context _tls;
    std::mutex _mutex;
    std::string _listedModel;
    std::atomic<bool> _toldNoSearchTool{false};
};

} // namespace varnu::service
