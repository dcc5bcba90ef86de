#pragma once

// A stand-in for an OpenAI-compatible model server (the chat-completions API
// that Ollama, llama.cpp's server, vLLM and the hosted services offer), for
// tests and benchmarks of the service. Plain HTTP on loopback, one
// io_context thread of its own; every request is a coroutine, so hundreds of
// slow answers wait at once without a thread each.
//
//   GET  /v1/models            {"object":"list","data":[{"id":...},...]}
//   POST /v1/chat/completions  a chat completion whose content is, unless
//                              scripted, "Stand-in answer to: <last user
//                              text>", plus the size of an image part
//   POST /control              {"delayMs":N,"failStatus":N,"reply":"..."}
//                              changes the behaviour from then on
//
// Each received request is kept (path, headers, body) and, with a record
// file, appended to it as one JSON line {"path":...,"body":<JSON body>}.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varnu::testing {

class StandInModel
{
public:
    struct Behaviour
    {
        int delayMs = 0;
        // 0: answer normally; otherwise answer every completion with this
        // status and an OpenAI-style error object.
        int failStatus = 0;
        // Empty: the default reply.
        std::string reply;
    };

    struct Options
    {
        std::string host = "127.0.0.1";
        unsigned short port = 0;
        std::string recordFile;
        std::vector<std::string> models{"stand-in"};
        Behaviour behaviour;
    };

    struct Received
    {
        std::string method;
        std::string path;
        std::string authorization;
        nlohmann::ordered_json body;  // null when the body is not JSON
    };

    explicit StandInModel(Options options);
    ~StandInModel();
    StandInModel(const StandInModel &) = delete;
    StandInModel &operator=(const StandInModel &) = delete;

    // Binds and starts serving on a thread of its own; throws when the
    // address cannot be bound.
    void start();
    void stop();
    unsigned short port() const;
    // "http://127.0.0.1:PORT/v1", the base URL a client is given.
    std::string baseUrl() const;

    void setBehaviour(const Behaviour &behaviour);
    Behaviour behaviour() const;
    std::vector<Received> received() const;
    void clearReceived();
    // Completions being answered right now (waiting out a delay included).
    int inFlight() const;
    int mostInFlight() const;

    // The default reply to a chat-completions body (exposed for tests).
    static std::string defaultReply(const nlohmann::ordered_json &body);

private:
    struct State;
    std::shared_ptr<State> _state;
};

} // namespace varnu::testing
