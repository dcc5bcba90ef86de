#include "host/channels/plugin_kit.h"

namespace plugin_kit {

namespace {

void handleMessage(VarnuMessenger *, const char *, const std::uint8_t *message, std::size_t messageSize,
                   VarnuResponse *response, void *userData)
{
    // Nothing may unwind into the host through the C interface. Whatever
    // fails before the handler has answered leaves the response pending,
    // and the pending response answers "no answer" as it goes.
    const auto &installed = *static_cast<const MessengerRef::InstalledHandler *>(userData);
    PendingResponse pending(installed.api, response);
    try {
        const codec::Bytes bytes(message, message + messageSize);
        installed.handler(bytes, std::move(pending));
    } catch (...) {
    }
}

void handleReply(const std::uint8_t *reply, std::size_t replySize, int handled, void *userData)
{
    std::unique_ptr<MessengerRef::ReplyHandler> onReply(static_cast<MessengerRef::ReplyHandler *>(userData));
    try {
        if (handled) {
            (*onReply)(codec::Bytes(reply, reply + replySize));
        } else {
            (*onReply)(std::nullopt);
        }
    } catch (...) {
    }
}

std::map<VarnuPluginRegistrar *, std::unique_ptr<Registrar>> &registrars()
{
    static std::map<VarnuPluginRegistrar *, std::unique_ptr<Registrar>> all;
    return all;
}

} // namespace

PendingResponse::PendingResponse(PendingResponse &&other) noexcept
    : _api(other._api), _response(other._response)
{
    other._response = nullptr;
}

PendingResponse &PendingResponse::operator=(PendingResponse &&other) noexcept
{
    if (this != &other) {
        sendNoAnswer();
        _api = other._api;
        _response = other._response;
        other._response = nullptr;
    }
    return *this;
}

PendingResponse::~PendingResponse()
{
    sendNoAnswer();
}

void PendingResponse::send(const codec::Bytes &reply) noexcept
{
    if (!_response) {
        return;
    }
    VarnuResponse *const response = _response;
    _response = nullptr;
    _api->response_send(response, reply.data(), reply.size());
}

void PendingResponse::sendNoAnswer() noexcept
{
    if (!_response) {
        return;
    }
    VarnuResponse *const response = _response;
    _response = nullptr;
    _api->response_send(response, nullptr, 0);
}

MessengerRef::~MessengerRef()
{
    for (const auto &entry : _handlers) {
        _api->messenger_set_handler(_messenger, entry.first.c_str(), nullptr, nullptr);
    }
}

void MessengerRef::setHandler(const std::string &channel, MessageHandler handler)
{
    if (!handler) {
        _api->messenger_set_handler(_messenger, channel.c_str(), nullptr, nullptr);
        _handlers.erase(channel);
        return;
    }
    auto stored = std::make_unique<InstalledHandler>(InstalledHandler{_api, std::move(handler)});
    auto &slot = _handlers[channel];
    _api->messenger_set_handler(_messenger, channel.c_str(), &handleMessage, stored.get());
    slot = std::move(stored);
}

void MessengerRef::send(const std::string &channel, const codec::Bytes &message, ReplyHandler onReply)
{
    if (!onReply) {
        _api->messenger_send(_messenger, channel.c_str(), message.data(), message.size(), nullptr, nullptr);
        return;
    }
    auto stored = std::make_unique<ReplyHandler>(std::move(onReply));
    _api->messenger_send(_messenger, channel.c_str(), message.data(), message.size(), &handleReply,
                         stored.release());
}

Registrar::Registrar(VarnuPluginRegistrar *handle)
    : _handle(handle), _messenger(handle->api, handle->api->registrar_messenger(handle))
{
}

Registrar::~Registrar()
{
    // Plug-ins go first: their handlers may still point at them.
    _plugins.clear();
}

Registrar &Registrar::forHandle(VarnuPluginRegistrar *handle)
{
    auto &all = registrars();
    auto found = all.find(handle);
    if (found != all.end()) {
        return *found->second;
    }
    std::unique_ptr<Registrar> created(new Registrar(handle));
    Registrar &registrar = *created;
    all.emplace(handle, std::move(created));
    handle->api->registrar_on_destroy(handle, &Registrar::_destroyed, nullptr);
    return registrar;
}

void Registrar::_destroyed(VarnuPluginRegistrar *handle, void *)
{
    registrars().erase(handle);
}

MethodReply::~MethodReply()
{
    // Unanswered: "not implemented"; should even that fail, the pending
    // response answers "no answer" as it goes.
    if (_response.pending()) {
        try {
            notImplemented();
        } catch (...) {
        }
    }
}

void MethodReply::success(codec::Value result)
{
    _send(codec::Reply::success(std::move(result)));
}

void MethodReply::error(std::string code, std::optional<std::string> message, codec::Value details)
{
    _send(codec::Reply::error(std::move(code), std::move(message), std::move(details)));
}

void MethodReply::notImplemented()
{
    _send(codec::Reply::notImplemented());
}

void MethodReply::_send(const codec::Reply &reply)
{
    if (!_response.pending()) {
        return;
    }
    // Encoded first: if encoding fails, the call is still unanswered.
    const codec::Bytes bytes = codec::encodeReply(reply);
    _response.send(bytes);
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        _messenger->setHandler(_name, {});
        return;
    }
    _messenger->setHandler(_name, [handler = std::move(handler)](const codec::Bytes &message,
                                                                  PendingResponse response) {
        auto reply = std::make_unique<MethodReply>(std::move(response));
        codec::MethodCall call;
        try {
            call = codec::decodeMethodCall(message);
        } catch (const codec::DecodeError &error) {
            reply->error("invalid_message", std::string("Could not decode the method call: ") + error.what());
            return;
        }
        handler(call, std::move(reply));
    });
}

} // namespace plugin_kit
