#include "host/channels/method_channel.h"

#include "host/channels/messenger.h"

#include <coroutine>

namespace {

std::string describeError(const std::string &code, const std::optional<std::string> &message)
{
    return "ChannelError(" + code + ", " + message.value_or("null") + ")";
}

// Awaits the one reply to one message.
class ReplyAwaiter
{
public:
    ReplyAwaiter(Messenger *messenger, std::string channel, codec::Bytes message)
        : _messenger(messenger), _channel(std::move(channel)), _message(std::move(message))
    {
    }

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> waiting)
    {
        // The messenger never answers inside send(), so the reply resumes
        // the coroutine only after it has suspended.
        _messenger->send(_channel, std::move(_message), [this, waiting](std::optional<codec::Bytes> reply) {
            _reply = std::move(reply);
            waiting.resume();
        });
    }

    std::optional<codec::Bytes> await_resume() { return std::move(_reply); }

private:
    Messenger *_messenger;
    std::string _channel;
    codec::Bytes _message;
    std::optional<codec::Bytes> _reply;
};

} // namespace

ChannelError::ChannelError(std::string code, std::optional<std::string> message, codec::Value details)
    : std::runtime_error(describeError(code, message)),
      _code(std::move(code)),
      _message(std::move(message)),
      _details(std::move(details))
{
}

MissingImplementationError::MissingImplementationError(const std::string &method, const std::string &channel)
    : std::runtime_error("No implementation found for method " + method + " on channel " + channel)
{
}

MethodChannel::MethodChannel(std::string name, Messenger *messenger)
    : _name(std::move(name)), _messenger(messenger ? messenger : &Messenger::instance())
{
}

QCoro::Task<codec::Value> MethodChannel::invokeMethod(std::string method, codec::Value arguments) const
{
    // Copied before the first suspension: the channel object need not
    // outlive the call.
    const std::string channel = _name;
    Messenger *const messenger = _messenger;

    codec::Bytes message = codec::encodeMethodCall(codec::MethodCall{method, std::move(arguments)});
    std::optional<codec::Bytes> bytes = co_await ReplyAwaiter(messenger, channel, std::move(message));
    if (!bytes) {
        throw MissingImplementationError(method, channel);
    }
    codec::Reply reply;
    try {
        reply = codec::decodeReply(*bytes);
    } catch (const codec::DecodeError &error) {
        throw codec::DecodeError("Malformed reply to method " + method + " on channel " + channel + ": " +
                                 error.what());
    }
    switch (reply.kind) {
    case codec::Reply::Kind::Success:
        co_return std::move(reply.result);
    case codec::Reply::Kind::Error:
        throw ChannelError(std::move(reply.errorCode), std::move(reply.errorMessage), std::move(reply.errorDetails));
    case codec::Reply::Kind::NotImplemented:
        break;
    }
    throw MissingImplementationError(method, channel);
}
