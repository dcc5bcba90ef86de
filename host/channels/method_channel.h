#pragma once

#include "host/channels/standard_codec.h"

#include <QCoro/QCoroTask>

#include <optional>
#include <stdexcept>
#include <string>

class Messenger;

// An error reply of a method channel: the handler's code, message and
// details.
class ChannelError : public std::runtime_error
{
public:
    ChannelError(std::string code, std::optional<std::string> message, codec::Value details);

    const std::string &code() const { return _code; }
    const std::optional<std::string> &message() const { return _message; }
    const codec::Value &details() const { return _details; }

private:
    std::string _code;
    std::optional<std::string> _message;
    codec::Value _details;
};

// No handler on the channel, or the handler does not implement the method.
class MissingImplementationError : public std::runtime_error
{
public:
    MissingImplementationError(const std::string &method, const std::string &channel);
};

// The program's side of a named method channel: calls a method on the
// native side and awaits its one reply.
class MethodChannel
{
public:
    // A null messenger means the process's messenger.
    explicit MethodChannel(std::string name, Messenger *messenger = nullptr);

    const std::string &name() const { return _name; }

    // Completes with the success reply's value. Fails with ChannelError on
    // an error reply, with MissingImplementationError when no handler is
    // installed or the method is not implemented, and with
    // codec::DecodeError when the reply cannot be decoded.
    QCoro::Task<codec::Value> invokeMethod(std::string method, codec::Value arguments = {}) const;

private:
    std::string _name;
    Messenger *_messenger;
};
