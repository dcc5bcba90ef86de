#include "host/channels/messenger.h"
#include "host/channels/plugin_kit.h"
#include "host/channels/plugin_registrar.h"

#include <QTest>

#include <stdexcept>

namespace {

// How a plug-in's handler behaves before it throws.
enum class Handler {
    BytesThrowsUnanswered,   // a byte handler throws without answering
    MethodThrowsUnanswered,  // a method handler throws holding its reply
    MethodAnswersThenThrows, // a method handler answers, then throws
    MethodKeepsNoReply,      // a method handler drops its reply unanswered
};

} // namespace

Q_DECLARE_METATYPE(Handler)

// The plug-in kit over a real host registrar and messenger: whatever a
// plug-in's handler does, the sender gets exactly one reply and nothing
// unwinds into the host.
class TestPluginKit : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void everyMessageGetsExactlyOneReply_data()
    {
        QTest::addColumn<Handler>("handler");
        QTest::addColumn<int>("expected"); // -1 no answer, else the reply kind

        QTest::newRow("byte handler throws unanswered") << Handler::BytesThrowsUnanswered << -1;
        QTest::newRow("method handler throws unanswered")
            << Handler::MethodThrowsUnanswered << int(codec::Reply::Kind::NotImplemented);
        QTest::newRow("method handler answers, then throws")
            << Handler::MethodAnswersThenThrows << int(codec::Reply::Kind::Success);
        QTest::newRow("method handler drops its reply")
            << Handler::MethodKeepsNoReply << int(codec::Reply::Kind::NotImplemented);
    }

    void everyMessageGetsExactlyOneReply()
    {
        QFETCH(Handler, handler);
        QFETCH(int, expected);

        Messenger messenger;
        PluginRegistrar registrar(messenger);
        plugin_kit::Registrar &kit = plugin_kit::Registrar::forHandle(registrar.handle());
        if (handler == Handler::BytesThrowsUnanswered) {
            kit.messenger().setHandler("kit", [](const codec::Bytes &, plugin_kit::PendingResponse) {
                throw std::runtime_error("handler failed");
            });
        } else {
            plugin_kit::MethodChannel channel(&kit.messenger(), "kit");
            channel.setMethodCallHandler(
                [handler](const codec::MethodCall &, std::unique_ptr<plugin_kit::MethodReply> reply) {
                    switch (handler) {
                    case Handler::MethodAnswersThenThrows:
                        reply->success(codec::Value(true));
                        throw std::runtime_error("handler failed after answering");
                    case Handler::MethodKeepsNoReply:
                        return;
                    default:
                        throw std::runtime_error("handler failed");
                    }
                });
        }

        std::vector<std::optional<codec::Bytes>> replies;
        messenger.send("kit", codec::encodeMethodCall({"anything", codec::Value()}),
                       [&](std::optional<codec::Bytes> reply) { replies.push_back(std::move(reply)); });
        QTRY_COMPARE(replies.size(), std::size_t(1));
        QTest::qWait(20);
        QCOMPARE(replies.size(), std::size_t(1));
        if (expected < 0) {
            QVERIFY(!replies[0].has_value());
        } else {
            QVERIFY(replies[0].has_value());
            QCOMPARE(int(codec::decodeReply(*replies[0]).kind), expected);
        }
    }
};

QTEST_GUILESS_MAIN(TestPluginKit)
#include "tst_plugin_kit.moc"
