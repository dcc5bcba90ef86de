#pragma once

// The service's model server: an OpenAI-compatible chat-completions API
// (Ollama, llama.cpp's server, vLLM, LM Studio, hosted services), called
// asynchronously on the caller's executor. Failures come back as a clear
// text for the program's error answers, never as an exception.

#include "service/core/settings.h"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

namespace varnu::service {

struct ModelAnswer
{
    std::optional<std::string> content;  // the first choice's text
    std::string error;                   // set when there is no content
};

class ModelConnection
{
public:
    // apiKey: sent as "Authorization: Bearer" when not empty.
    ModelConnection(const Settings &settings, std::string apiKey);

    bool configured() const { return !_base.empty(); }
    // "No model is connected to this service: start it with --model-url ..."
    static std::string notConnectedNotice();
    // The API base, e.g. http://127.0.0.1:11434/v1 (an empty path becomes /v1).
    const std::string &baseUrl() const { return _base; }
    // The model server's address for messages: scheme, host and port only.
    std::string origin() const;

    // Sends the chat-completions body (its "model" filled in: the vision or
    // the chat model, or the first the server lists) and reads the answer.
    boost::asio::awaitable<ModelAnswer> complete(nlohmann::ordered_json request, bool vision);

    // The search tool to offer for "useSearchTool", or null. Logs once that
    // there is none when the program asks for it without one.
    nlohmann::ordered_json searchToolFor(bool wanted);

    std::chrono::seconds timeout() const { return _timeout; }

private:
    boost::asio::awaitable<ModelAnswer> _post(std::string path, std::string body);
    boost::asio::awaitable<std::string> _defaultModel(std::string &error);

    std::string _base;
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
