#include "host/channels/messenger.h"

#include <QMetaObject>

void Messenger::Responder::reply(codec::Bytes bytes)
{
    _answer(std::move(bytes));
}

void Messenger::Responder::replyUnhandled()
{
    _answer(std::nullopt);
}

Messenger::Responder::~Responder()
{
    _answer(std::nullopt);
}

void Messenger::Responder::_answer(std::optional<codec::Bytes> reply)
{
    if (!_deliver) {
        return;
    }
    Deliver deliver = std::move(_deliver);
    _deliver = nullptr;
    deliver(std::move(reply));
}

Messenger::Messenger(QObject *parent) : QObject(parent) {}

Messenger::~Messenger() = default;

Messenger &Messenger::instance()
{
    static Messenger *const messenger = new Messenger();
    return *messenger;
}

void Messenger::setHandler(const std::string &channel, Handler handler)
{
    if (handler) {
        _handlers[channel] = std::make_shared<Handler>(std::move(handler));
    } else {
        _handlers.erase(channel);
    }
}

bool Messenger::hasHandler(const std::string &channel) const
{
    return _handlers.count(channel) != 0;
}

void Messenger::send(const std::string &channel, codec::Bytes message, ReplyCallback onReply)
{
    QMetaObject::invokeMethod(
        this,
        [this, channel, message = std::move(message), onReply = std::move(onReply)]() mutable {
            _dispatch(channel, std::move(message), std::move(onReply));
        },
        Qt::QueuedConnection);
}

void Messenger::_dispatch(const std::string &channel, codec::Bytes message, ReplyCallback onReply)
{
    // The reply always travels through the event loop of the messenger's
    // thread, whichever thread answers and however soon.
    QPointer<Messenger> self(this);
    auto deliver = [self, onReply = std::move(onReply)](std::optional<codec::Bytes> reply) mutable {
        if (!self || !onReply) {
            return;
        }
        QMetaObject::invokeMethod(
            self.data(),
            [onReply = std::move(onReply), reply = std::move(reply)]() mutable { onReply(std::move(reply)); },
            Qt::QueuedConnection);
    };
    std::unique_ptr<Responder> responder(new Responder(std::move(deliver)));

    const auto found = _handlers.find(channel);
    if (found == _handlers.end()) {
        responder->replyUnhandled();
        return;
    }
    // Keep the handler alive even if it replaces itself while running.
    const std::shared_ptr<Handler> handler = found->second;
    try {
        (*handler)(std::move(message), std::move(responder));
    } catch (...) {
        // Nothing may unwind into the event loop. A handler that fails
        // before answering drops its responder, which answers "unhandled".
    }
}
