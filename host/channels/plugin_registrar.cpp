#include "host/channels/plugin_registrar.h"

#include "host/channels/messenger.h"

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

struct VarnuMessenger
{
    Messenger *messenger = nullptr;
    std::set<std::string> channels; // channels with a handler set through this handle
};

struct VarnuResponse
{
    std::unique_ptr<Messenger::Responder> responder;
};

struct PluginRegistrar::State : VarnuPluginRegistrar
{
    VarnuMessenger messengerHandle;
    std::vector<std::pair<VarnuRegistrarDestroyed, void *>> onDestroy;
};

namespace {

PluginRegistrar::State *stateOf(VarnuPluginRegistrar *registrar)
{
    return static_cast<PluginRegistrar::State *>(registrar);
}

VarnuMessenger *registrarMessenger(VarnuPluginRegistrar *registrar)
{
    return &stateOf(registrar)->messengerHandle;
}

// The functions below are called by plug-ins through the C table: none of
// them lets an exception unwind into the plug-in.

void registrarOnDestroy(VarnuPluginRegistrar *registrar, VarnuRegistrarDestroyed callback, void *userData)
{
    if (!callback) {
        return;
    }
    try {
        stateOf(registrar)->onDestroy.emplace_back(callback, userData);
    } catch (...) {
    }
}

void messengerSetHandler(VarnuMessenger *messenger, const char *channel, VarnuMessageHandler handler,
                         void *userData)
{
    if (!channel) {
        return;
    }
    try {
        const std::string name(channel);
        if (!handler) {
            messenger->messenger->setHandler(name, {});
            messenger->channels.erase(name);
            return;
        }
        messenger->channels.insert(name);
        messenger->messenger->setHandler(
            name, [messenger, name, handler, userData](codec::Bytes message,
                                                       std::unique_ptr<Messenger::Responder> responder) {
                auto *response = new VarnuResponse{std::move(responder)};
                handler(messenger, name.c_str(), message.data(), message.size(), response, userData);
            });
    } catch (...) {
    }
}

void messengerSend(VarnuMessenger *messenger, const char *channel, const std::uint8_t *message,
                   std::size_t messageSize, VarnuReplyCallback onReply, void *userData)
{
    try {
        if (!channel) {
            throw std::invalid_argument("no channel");
        }
        codec::Bytes bytes;
        if (message && messageSize > 0) {
            bytes.assign(message, message + messageSize);
        }
        Messenger::ReplyCallback callback;
        if (onReply) {
            callback = [onReply, userData](std::optional<codec::Bytes> reply) {
                if (reply) {
                    onReply(reply->data(), reply->size(), 1, userData);
                } else {
                    onReply(nullptr, 0, 0, userData);
                }
            };
        }
        messenger->messenger->send(channel, std::move(bytes), std::move(callback));
    } catch (...) {
        // Not sent: the reply callback still runs once, with no answer, so
        // the plug-in can release what it keeps for it.
        if (onReply) {
            onReply(nullptr, 0, 0, userData);
        }
    }
}

void responseSend(VarnuResponse *response, const std::uint8_t *reply, std::size_t replySize)
{
    if (!response) {
        return;
    }
    // Should copying the reply fail, the responder answers "unhandled" as
    // it goes: the message still gets its one reply.
    std::unique_ptr<VarnuResponse> owned(response);
    try {
        if (!reply && replySize == 0) {
            owned->responder->replyUnhandled();
        } else {
            owned->responder->reply(codec::Bytes(reply, reply + replySize));
        }
    } catch (...) {
    }
}

const VarnuHostApi hostApi = {
    sizeof(VarnuHostApi), VARNU_PLUGIN_API_VERSION, &registrarMessenger, &registrarOnDestroy,
    &messengerSetHandler, &messengerSend,        &responseSend,
};

} // namespace

PluginRegistrar::PluginRegistrar(Messenger &messenger) : _state(std::make_unique<State>())
{
    _state->api = &hostApi;
    _state->messengerHandle.messenger = &messenger;
}

PluginRegistrar::~PluginRegistrar()
{
    const auto callbacks = std::move(_state->onDestroy);
    for (const auto &[callback, userData] : callbacks) {
        callback(_state.get(), userData);
    }
    for (const std::string &channel : _state->messengerHandle.channels) {
        _state->messengerHandle.messenger->setHandler(channel, {});
    }
}

VarnuPluginRegistrar *PluginRegistrar::handle()
{
    return _state.get();
}
