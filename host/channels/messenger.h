#pragma once

#include "host/channels/standard_codec.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

// The process's message router between the program and its native side:
// named channels, one handler per channel, byte messages.
//
// Handlers run on the UI thread, one message at a time, never inside the
// send() that posted the message. Every message gets exactly one reply,
// delivered on the UI thread: the handler's answer, or "unhandled" (no
// value) when no handler is installed or the handler drops its responder
// without answering (also by throwing, which goes no further).
class Messenger : public QObject
{
    Q_OBJECT

public:
    // Answers one message. The first answer counts; later ones are ignored.
    // A responder destroyed without answering answers "unhandled". It may be
    // used from any thread: the reply is delivered on the UI thread.
    class Responder
    {
    public:
        void reply(codec::Bytes bytes);
        void replyUnhandled();
        ~Responder();
        Responder(const Responder &) = delete;
        Responder &operator=(const Responder &) = delete;

    private:
        friend class Messenger;
        using Deliver = std::function<void(std::optional<codec::Bytes>)>;
        explicit Responder(Deliver deliver) : _deliver(std::move(deliver)) {}
        void _answer(std::optional<codec::Bytes> reply);
        Deliver _deliver;
    };

    using Handler = std::function<void(codec::Bytes message, std::unique_ptr<Responder> responder)>;
    using ReplyCallback = std::function<void(std::optional<codec::Bytes> reply)>;

    explicit Messenger(QObject *parent = nullptr);
    ~Messenger() override;

    // The process's messenger, created on first use and kept for the run.
    static Messenger &instance();

    // Installs or replaces the channel's one handler; an empty function
    // removes it.
    void setHandler(const std::string &channel, Handler handler);
    bool hasHandler(const std::string &channel) const;

    // Posts a message; onReply (may be empty) runs once, later, on the UI
    // thread.
    void send(const std::string &channel, codec::Bytes message, ReplyCallback onReply);

private:
    void _dispatch(const std::string &channel, codec::Bytes message, ReplyCallback onReply);

    std::map<std::string, std::shared_ptr<Handler>> _handlers;
};
