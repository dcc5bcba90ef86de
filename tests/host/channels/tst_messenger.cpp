#include "host/channels/messenger.h"
#include "host/channels/method_channel.h"
#include "support/task_runner.h"

#include <QTest>
#include <QThread>

#include <stdexcept>
#include <thread>

namespace {

// Installs a handler that answers every call with the given reply.
void answerWith(Messenger &messenger, const std::string &channel, codec::Reply reply)
{
    messenger.setHandler(channel, [reply](codec::Bytes, std::unique_ptr<Messenger::Responder> responder) {
        responder->reply(codec::encodeReply(reply));
    });
}

} // namespace

class TestMessenger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void handlerReceivesTheMessageAfterSendReturns()
    {
        Messenger messenger;
        codec::Bytes received;
        bool handled = false;
        messenger.setHandler("echo", [&](codec::Bytes message, std::unique_ptr<Messenger::Responder> responder) {
            handled = true;
            received = message;
            responder->reply(message);
        });
        int replies = 0;
        std::optional<codec::Bytes> reply;
        messenger.send("echo", {1, 2, 3}, [&](std::optional<codec::Bytes> answer) {
            ++replies;
            reply = std::move(answer);
        });
        QVERIFY(!handled); // never inside send()
        QTRY_COMPARE(replies, 1);
        QCOMPARE(received, (codec::Bytes{1, 2, 3}));
        QCOMPARE(reply.value_or(codec::Bytes{}), (codec::Bytes{1, 2, 3}));
    }

    void replyIsDeliveredOnceOnly()
    {
        Messenger messenger;
        messenger.setHandler("twice", [](codec::Bytes, std::unique_ptr<Messenger::Responder> responder) {
            responder->reply({1});
            responder->reply({2});
            responder->replyUnhandled();
        });
        std::vector<std::optional<codec::Bytes>> replies;
        messenger.send("twice", {}, [&](std::optional<codec::Bytes> answer) { replies.push_back(answer); });
        QTRY_COMPARE(replies.size(), std::size_t(1));
        QTest::qWait(20);
        QCOMPARE(replies.size(), std::size_t(1));
        QCOMPARE(replies[0].value_or(codec::Bytes{}), codec::Bytes{1});
    }

    void missingHandlerAndDroppedResponderAnswerUnhandled()
    {
        Messenger messenger;
        messenger.setHandler("drops", [](codec::Bytes, std::unique_ptr<Messenger::Responder>) {});
        int answers = 0;
        bool anyHandled = false;
        for (const char *channel : {"nobody", "drops"}) {
            messenger.send(channel, {0}, [&](std::optional<codec::Bytes> answer) {
                ++answers;
                anyHandled = anyHandled || answer.has_value();
            });
        }
        QTRY_COMPARE(answers, 2);
        QVERIFY(!anyHandled);
    }

    void handlerThatThrowsAnswersUnhandledOnce()
    {
        Messenger messenger;
        messenger.setHandler("throws", [](codec::Bytes, std::unique_ptr<Messenger::Responder>) {
            throw std::runtime_error("handler failed");
        });
        std::vector<std::optional<codec::Bytes>> replies;
        messenger.send("throws", {0}, [&](std::optional<codec::Bytes> answer) { replies.push_back(answer); });
        QTRY_COMPARE(replies.size(), std::size_t(1));
        QTest::qWait(20);
        QCOMPARE(replies.size(), std::size_t(1));
        QVERIFY(!replies[0].has_value());
    }

    void replyFromAnotherThreadArrivesOnTheUiThread()
    {
        Messenger messenger;
        std::thread worker;
        messenger.setHandler("worker", [&](codec::Bytes, std::unique_ptr<Messenger::Responder> responder) {
            worker = std::thread([responder = std::move(responder)]() mutable { responder->reply({42}); });
        });
        QThread *replyThread = nullptr;
        messenger.send("worker", {}, [&](std::optional<codec::Bytes>) { replyThread = QThread::currentThread(); });
        QTRY_VERIFY(replyThread != nullptr);
        worker.join();
        QCOMPARE(replyThread, QThread::currentThread());
    }

    void removingAHandler()
    {
        Messenger messenger;
        answerWith(messenger, "c", codec::Reply::success({}));
        QVERIFY(messenger.hasHandler("c"));
        messenger.setHandler("c", {});
        QVERIFY(!messenger.hasHandler("c"));
    }

    // ---- MethodChannel ------------------------------------------------

    void invokeMethodSendsTheCallAndReturnsTheResult()
    {
        Messenger messenger;
        codec::MethodCall seen;
        messenger.setHandler("screen_grabber", [&](codec::Bytes message, std::unique_ptr<Messenger::Responder> r) {
            seen = codec::decodeMethodCall(message);
            r->reply(codec::encodeReply(codec::Reply::success(codec::Value(std::int64_t(7)))));
        });
        MethodChannel channel("screen_grabber", &messenger);
        auto outcome = runTask(channel.invokeMethod("grabScreen", codec::Value("arg")));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(*outcome.value == codec::Value(std::int64_t(7)));
        QCOMPARE(seen.method, std::string("grabScreen"));
        QVERIFY(seen.arguments == codec::Value("arg"));
    }

    void invokeMethodFailures_data()
    {
        QTest::addColumn<int>("handler"); // 0 none, 1 error reply, 2 not implemented, 3 garbage, 4 no answer
        QTest::addColumn<QString>("message");

        QTest::newRow("no handler") << 0 << "No implementation found for method grabScreen on channel screen_grabber";
        QTest::newRow("error reply") << 1 << "ChannelError(capture_failed, No screen)";
        QTest::newRow("not implemented") << 2
                                         << "No implementation found for method grabScreen on channel screen_grabber";
        QTest::newRow("undecodable reply") << 3
                                           << "Malformed reply to method grabScreen on channel screen_grabber: "
                                              "Unknown reply kind";
        QTest::newRow("handler gives no answer")
            << 4 << "No implementation found for method grabScreen on channel screen_grabber";
    }

    void invokeMethodFailures()
    {
        QFETCH(int, handler);
        QFETCH(QString, message);
        Messenger messenger;
        switch (handler) {
        case 1:
            answerWith(messenger, "screen_grabber", codec::Reply::error("capture_failed", std::string("No screen")));
            break;
        case 2:
            answerWith(messenger, "screen_grabber", codec::Reply::notImplemented());
            break;
        case 3:
            messenger.setHandler("screen_grabber", [](codec::Bytes, std::unique_ptr<Messenger::Responder> r) {
                r->reply({0x7f});
            });
            break;
        case 4:
            messenger.setHandler("screen_grabber", [](codec::Bytes, std::unique_ptr<Messenger::Responder>) {});
            break;
        default:
            break;
        }
        MethodChannel channel("screen_grabber", &messenger);
        auto outcome = runTask(channel.invokeMethod("grabScreen"));
        QVERIFY(!outcome.timedOut);
        QCOMPARE(outcome.error.value_or("<no error>"), message);
    }

    void errorReplyKeepsCodeMessageAndDetails()
    {
        Messenger messenger;
        answerWith(messenger, "c", codec::Reply::error("code", std::nullopt, codec::Value(true)));
        MethodChannel channel("c", &messenger);
        auto task = channel.invokeMethod("m");
        std::optional<ChannelError> caught;
        auto catcher = [](QCoro::Task<codec::Value> t, std::optional<ChannelError> *out) -> QCoro::Task<> {
            try {
                co_await std::move(t);
            } catch (const ChannelError &error) {
                out->emplace(error);
            }
        };
        auto outcome = runTask(catcher(std::move(task), &caught));
        QVERIFY(outcome.ok());
        QVERIFY(caught.has_value());
        QCOMPARE(caught->code(), std::string("code"));
        QVERIFY(!caught->message().has_value());
        QVERIFY(caught->details() == codec::Value(true));
        QCOMPARE(QString::fromUtf8(caught->what()), QStringLiteral("ChannelError(code, null)"));
    }

    void channelObjectNeedNotOutliveTheCall()
    {
        Messenger messenger;
        answerWith(messenger, "c", codec::Reply::success(codec::Value("done")));
        QCoro::Task<codec::Value> task = [&] {
            MethodChannel channel("c", &messenger);
            return channel.invokeMethod("m");
        }();
        auto outcome = runTask(std::move(task));
        QVERIFY(outcome.ok());
        QCOMPARE(outcome.value->asString(), std::string("done"));
    }
};

QTEST_GUILESS_MAIN(TestMessenger)
#include "tst_messenger.moc"
