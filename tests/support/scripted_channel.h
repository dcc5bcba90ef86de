#pragma once

#include "host/channels/messenger.h"
#include "host/channels/standard_codec.h"

#include <memory>
#include <string>
#include <vector>

// A private messenger whose handler for one channel the test plays: it
// records every decoded method call and answers each with the reply the
// test chose.
class ScriptedChannel
{
public:
    explicit ScriptedChannel(std::string name) : _name(std::move(name)) {}

    Messenger *messenger() const { return _messenger.get(); }

    void answerWith(codec::Reply reply)
    {
        _messenger->setHandler(_name, [this, reply](codec::Bytes message,
                                                    std::unique_ptr<Messenger::Responder> responder) {
            calls.push_back(codec::decodeMethodCall(message));
            responder->reply(codec::encodeReply(reply));
        });
    }

    std::vector<codec::MethodCall> calls;

private:
    std::string _name;
    std::unique_ptr<Messenger> _messenger = std::make_unique<Messenger>();
};
