#include "host/plugin_kit.h"

namespace plugin_kit {

namespace {

void handleMessage(VarnuMessenger *, const char *, const std::uint8_t *message, std::size_t messageSize,
                   VarnuResponse *response, void *userData)
{
    // Nothing may unwind into the host through the C interface. A handler
    // that fails has its reply answered "not implemented" by the kit.
    try {
        const auto &handler = *static_cast<MessengerRef::MessageHandler *>(userData);
        const codec::Bytes bytes(message, message + messageSize);
        handler(bytes, response);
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
    auto stored = std::make_unique<MessageHandler>(std::move(handler));
    _api->messenger_set_handler(_messenger, channel.c_str(), &handleMessage, stored.get());
    _handlers[channel] = std::move(stored);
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

void MessengerRef::respond(VarnuResponse *response, const codec::Bytes &reply)
{
    _api->response_send(response, reply.data(), reply.size());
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
    if (_response) {
        notImplemented();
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
    if (!_response) {
        return;
    }
    VarnuResponse *response = _response;
    _response = nullptr;
    _messenger->respond(response, codec::encodeReply(reply));
}

void MethodChannel::setMethodCallHandler(Handler handler)
{
    if (!handler) {
        _messenger->setHandler(_name, {});
        return;
    }
    MessengerRef *messenger = _messenger;
    _messenger->setHandler(_name, [messenger, handler = std::move(handler)](const codec::Bytes &message,
                                                                             VarnuResponse *response) {
        auto reply = std::make_unique<MethodReply>(messenger, response);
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
