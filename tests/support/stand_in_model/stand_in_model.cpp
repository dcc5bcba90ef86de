#include "stand_in_model.h"

#include "service/net/http_server.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace varnu::testing {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using json = nlohmann::ordered_json;
using service::Reply;

namespace {

// The number of bytes a base64 text decodes to.
std::size_t base64DecodedSize(std::string_view text)
{
    while (!text.empty() && text.back() == '=') {
        text.remove_suffix(1);
    }
    return text.size() * 3 / 4;
}

// Width and height of a PNG given as base64, when its first bytes say so.
std::optional<std::pair<std::uint32_t, std::uint32_t>> pngSize(std::string_view base64)
{
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<unsigned char> bytes;
    std::uint32_t bits = 0;
    int count = 0;
    for (char c : base64.substr(0, 32)) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) {
            break;
        }
        bits = (bits << 6) | static_cast<std::uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<unsigned char>((bits >> count) & 0xff));
        }
    }
    static const unsigned char signature[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
    if (bytes.size() < 24 || !std::equal(std::begin(signature), std::end(signature), bytes.begin())) {
        return std::nullopt;
    }
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
               (std::uint32_t(bytes[at + 2]) << 8) | std::uint32_t(bytes[at + 3]);
    };
    return std::make_pair(be32(16), be32(20));
}

} // namespace

std::string StandInModel::defaultReply(const json &body)
{
    std::string text;
    std::string image;
    const json *messages = body.is_object() && body.contains("messages") ? &body["messages"] : nullptr;
    if (messages && messages->is_array()) {
        for (const json &message : *messages) {
            if (!message.is_object() || message.value("role", std::string()) != "user" || !message.contains("content")) {
                continue;
            }
            const json &content = message["content"];
            text.clear();
            image.clear();
            if (content.is_string()) {
                text = content.get<std::string>();
                continue;
            }
            if (!content.is_array()) {
                continue;
            }
            for (const json &part : content) {
                const std::string type = part.value("type", std::string());
                if (type == "text" && part.contains("text") && part["text"].is_string()) {
                    text += (text.empty() ? "" : " ") + part["text"].get<std::string>();
                } else if (type == "image_url" && part.contains("image_url")) {
                    const json &imageUrl = part["image_url"];
                    const std::string url = imageUrl.is_object() ? imageUrl.value("url", std::string())
                                                                 : imageUrl.is_string() ? imageUrl.get<std::string>() : "";
                    const auto comma = url.find(',');
                    const std::string_view data = comma == std::string::npos ? std::string_view() : std::string_view(url).substr(comma + 1);
                    const std::string mediaType = url.rfind("data:", 0) == 0 ? url.substr(5, url.find(';') - 5) : "a link";
                    image = " (with an image of " + std::to_string(base64DecodedSize(data)) + " bytes, " + mediaType;
                    if (const auto size = pngSize(data)) {
                        image += ", " + std::to_string(size->first) + "x" + std::to_string(size->second) + " pixels";
                    }
                    image += ")";
                }
            }
        }
    }
    return "Stand-in answer to: " + text + image;
}

struct StandInModel::State
{
    Options options;
    asio::io_context io{1};
    std::unique_ptr<service::HttpServer> server;
    std::thread thread;
    mutable std::mutex mutex;
    std::vector<Received> received;
    std::atomic<int> inFlight{0};
    std::atomic<int> mostInFlight{0};
    std::atomic<long> completions{0};

    Behaviour current() const
    {
        std::lock_guard lock(mutex);
        return options.behaviour;
    }

    void keep(const service::Request &request, const json &body)
    {
        Received entry;
        entry.method = std::string(request.method_string());
        entry.path = service::targetPath(request.target());
        entry.authorization = std::string(request[http::field::authorization]);
        entry.body = body;
        std::lock_guard lock(mutex);
        if (!options.recordFile.empty()) {
            std::ofstream out(options.recordFile, std::ios::app | std::ios::binary);
            out << json{{"path", entry.path}, {"body", body}}.dump(-1, ' ', false, json::error_handler_t::replace) << '\n';
        }
        received.push_back(std::move(entry));
    }

    static Reply json200(const json &value) { return service::jsonReply(200, value.dump(-1, ' ', false, json::error_handler_t::replace)); }

    static asio::awaitable<Reply> handle(std::shared_ptr<State> self, service::Request &request)
    {
        const std::string path = service::targetPath(request.target());
        json body;
        try {
            body = request.body().empty() ? json() : json::parse(request.body());
        } catch (const std::exception &) {
            body = json();
        }
        if (path == "/control" && request.method() == http::verb::post) {
            if (!body.is_object()) {
                co_return service::jsonReply(400, R"({"error":"expected a JSON object"})");
            }
            std::lock_guard lock(self->mutex);
            Behaviour &behaviour = self->options.behaviour;
            behaviour.delayMs = body.value("delayMs", behaviour.delayMs);
            behaviour.failStatus = body.value("failStatus", behaviour.failStatus);
            if (body.contains("reply")) {
                behaviour.reply = body["reply"].is_string() ? body["reply"].get<std::string>() : std::string();
            }
            co_return json200(json{{"delayMs", behaviour.delayMs}, {"failStatus", behaviour.failStatus}, {"reply", behaviour.reply}});
        }
        self->keep(request, body);
        if (path == "/v1/models" && request.method() == http::verb::get) {
            json data = json::array();
            for (const std::string &id : self->options.models) {
                data.push_back(json{{"id", id}, {"object", "model"}, {"owned_by", "stand-in"}});
            }
            co_return json200(json{{"object", "list"}, {"data", data}});
        }
        if (path != "/v1/chat/completions" || request.method() != http::verb::post) {
            co_return service::jsonReply(404, R"({"error":{"message":"no such endpoint","type":"invalid_request_error"}})");
        }

        const int now = ++self->inFlight;
        int most = self->mostInFlight;
        while (now > most && !self->mostInFlight.compare_exchange_weak(most, now)) {
        }
        const Behaviour behaviour = self->current();
        if (behaviour.delayMs > 0) {
            asio::steady_timer timer(co_await asio::this_coro::executor);
            timer.expires_after(std::chrono::milliseconds(behaviour.delayMs));
            boost::system::error_code ignored;
            co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        --self->inFlight;
        if (behaviour.failStatus != 0) {
            const json error = {{"error", {{"message", "The stand-in model fails on purpose"}, {"type", "server_error"}}}};
            co_return service::jsonReply(static_cast<unsigned>(behaviour.failStatus), error.dump());
        }
        if (!body.is_object() || !body.contains("messages") || !body["messages"].is_array()) {
            co_return service::jsonReply(400, R"({"error":{"message":"messages is required","type":"invalid_request_error"}})");
        }
        const std::string content = behaviour.reply.empty() ? defaultReply(body) : behaviour.reply;
        const long id = ++self->completions;
        const json answer = {
            {"id", "chatcmpl-stand-in-" + std::to_string(id)},
            {"object", "chat.completion"},
            {"created", std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()},
            {"model", body.value("model", std::string("stand-in"))},
            {"choices", json::array({json{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                          {"finish_reason", "stop"}}})},
            {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}};
        co_return json200(answer);
    }
};

StandInModel::StandInModel(Options options) : _state(std::make_shared<State>())
{
    _state->options = std::move(options);
}

StandInModel::~StandInModel()
{
    stop();
}

void StandInModel::start()
{
    service::ServerOptions options;
    options.host = _state->options.host;
    options.port = _state->options.port;
    options.bodyLimit = [](const service::RequestHead &) { return std::uint64_t(64) << 20; };
    options.headerTimeout = std::chrono::seconds(120);
    std::weak_ptr<State> weak = _state;
    _state->server = std::make_unique<service::HttpServer>(
        _state->io, options, [weak](service::Request &request, const service::Peer &) -> asio::awaitable<Reply> {
            // Not a capturing coroutine: the lambda only hands over to one.
            return State::handle(weak.lock(), request);
        });
    _state->server->start();
    _state->thread = std::thread([state = _state] {
        auto guard = asio::make_work_guard(state->io);
        state->io.run();
    });
}

void StandInModel::stop()
{
    if (_state->server) {
        _state->server->stop();
    }
    _state->io.stop();
    if (_state->thread.joinable()) {
        _state->thread.join();
    }
    // New connections are refused from now on, as by a server that is down.
    if (_state->server) {
        _state->server->closeAfterStop();
    }
}

unsigned short StandInModel::port() const
{
    return _state->server ? _state->server->port() : 0;
}

std::string StandInModel::baseUrl() const
{
    return "http://" + _state->options.host + ":" + std::to_string(port()) + "/v1";
}

void StandInModel::setBehaviour(const Behaviour &behaviour)
{
    std::lock_guard lock(_state->mutex);
    _state->options.behaviour = behaviour;
}

StandInModel::Behaviour StandInModel::behaviour() const
{
    return _state->current();
}

std::vector<StandInModel::Received> StandInModel::received() const
{
    std::lock_guard lock(_state->mutex);
    return _state->received;
}

void StandInModel::clearReceived()
{
    std::lock_guard lock(_state->mutex);
    _state->received.clear();
}

int StandInModel::inFlight() const
{
    return _state->inFlight;
}

int StandInModel::mostInFlight() const
{
    return _state->mostInFlight;
}

} // namespace varnu::testing
