#pragma once

// The C++ kit that native plug-ins are written against: a thin layer over
// the plain C interface in host/plugin_api.h. Plain standard C++ (no Qt),
// compiled into each plug-in library.
//
//   Registrar      one per registrar handle; owns the plug-ins handed to it
//   MessengerRef   sends bytes and installs byte handlers per channel
//   MethodChannel  a named channel with the method codec on top
//   MethodReply    the one-shot answer to one method call

#include "host/channels/plugin_api.h"
#include "host/channels/standard_codec.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace plugin_kit {

// Base class of every plug-in object; the registrar owns them.
class Plugin
{
public:
    virtual ~Plugin() = default;
};

// The host's response handle for one message. It answers at most once,
// and a handle that goes away unanswered (also when an exception unwinds
// past it) answers "no answer", so every message gets exactly one reply.
class PendingResponse
{
public:
    PendingResponse() = default;
    PendingResponse(const VarnuHostApi *api, VarnuResponse *response) noexcept : _api(api), _response(response) {}
    PendingResponse(PendingResponse &&other) noexcept;
    PendingResponse &operator=(PendingResponse &&other) noexcept;
    ~PendingResponse();
    PendingResponse(const PendingResponse &) = delete;
    PendingResponse &operator=(const PendingResponse &) = delete;

    bool pending() const { return _response != nullptr; }
    // Sends the reply; once answered, later calls do nothing.
    void send(const codec::Bytes &reply) noexcept;
    void sendNoAnswer() noexcept;

private:
    const VarnuHostApi *_api = nullptr;
    VarnuResponse *_response = nullptr;
};

class MessengerRef
{
public:
    using MessageHandler = std::function<void(const codec::Bytes &message, PendingResponse response)>;
    using ReplyHandler = std::function<void(std::optional<codec::Bytes> reply)>;

    MessengerRef(const VarnuHostApi *api, VarnuMessenger *messenger) : _api(api), _messenger(messenger) {}
    ~MessengerRef();
    MessengerRef(const MessengerRef &) = delete;
    MessengerRef &operator=(const MessengerRef &) = delete;

    // Installs (or with an empty function removes) the channel's handler.
    // The handler stays installed until replaced or until the registrar goes.
    void setHandler(const std::string &channel, MessageHandler handler);
    void send(const std::string &channel, const codec::Bytes &message, ReplyHandler onReply = {});

    // What the C interface's message callback receives as its user data.
    struct InstalledHandler
    {
        const VarnuHostApi *api;
        MessageHandler handler;
    };

private:
    const VarnuHostApi *_api;
    VarnuMessenger *_messenger;
    std::map<std::string, std::unique_ptr<InstalledHandler>> _handlers;
};

class Registrar
{
public:
    // The registrar object of a handle: created on the first request and
    // destroyed, with its plug-ins, when the host destroys the handle.
    static Registrar &forHandle(VarnuPluginRegistrar *handle);

    MessengerRef &messenger() { return _messenger; }
    void addPlugin(std::unique_ptr<Plugin> plugin) { _plugins.push_back(std::move(plugin)); }

    ~Registrar();
    Registrar(const Registrar &) = delete;
    Registrar &operator=(const Registrar &) = delete;

private:
    explicit Registrar(VarnuPluginRegistrar *handle);
    static void _destroyed(VarnuPluginRegistrar *handle, void *userData);

    VarnuPluginRegistrar *_handle;
    MessengerRef _messenger;
    std::vector<std::unique_ptr<Plugin>> _plugins;
};

// The answer to one method call. The first answer is sent; later ones are
// ignored. A reply dropped without an answer answers "not implemented".
class MethodReply
{
public:
    explicit MethodReply(PendingResponse response) : _response(std::move(response)) {}
    ~MethodReply();
    MethodReply(const MethodReply &) = delete;
    MethodReply &operator=(const MethodReply &) = delete;

    void success(codec::Value result = {});
    void error(std::string code, std::optional<std::string> message = std::nullopt, codec::Value details = {});
    void notImplemented();
    bool answered() const { return !_response.pending(); }

private:
    void _send(const codec::Reply &reply);

    PendingResponse _response;
};

class MethodChannel
{
public:
    using Handler = std::function<void(const codec::MethodCall &call, std::unique_ptr<MethodReply> reply)>;

    MethodChannel(MessengerRef *messenger, std::string name) : _messenger(messenger), _name(std::move(name)) {}

    const std::string &name() const { return _name; }

    // Installs the handler on the messenger under the channel's name; it
    // outlives this object. A message that does not decode as a method
    // call never reaches the handler: the kit answers it with an error.
    void setMethodCallHandler(Handler handler);

private:
    MessengerRef *_messenger;
    std::string _name;
};

} // namespace plugin_kit
