#include "host/channels/messenger.h"
#include "screen_grabber/method_channel_screen_grabber.h"
#include "screen_grabber/screen_grabber.h"
#include "support/scripted_channel.h"
#include "support/task_runner.h"

#include <QTest>

Q_DECLARE_METATYPE(codec::Value)

namespace {

codec::Value replyMap(std::initializer_list<std::pair<const char *, codec::Value>> entries)
{
    codec::Map map;
    for (const auto &[key, value] : entries) {
        map.push_back({codec::Value(key), value});
    }
    return codec::Value(std::move(map));
}

const codec::Bytes kPng = {0x89, 'P', 'N', 'G', 0, 1, 2};

} // namespace

// The screen-capture client over a messenger whose "screen_grabber" handler
// the test plays.
class TestScreenGrabber : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScriptedChannel> _channel;

    void answerWith(codec::Reply reply) { _channel->answerWith(std::move(reply)); }

private Q_SLOTS:
    void init()
    {
        _channel = std::make_unique<ScriptedChannel>("screen_grabber");
        Facility<ScreenGrabberPlatform>::set(std::make_shared<MethodChannelScreenGrabber>(_channel->messenger()));
    }

    void defaultInstanceIsTheMethodChannel()
    {
        // What the first use makes when nothing was installed.
        Facility<ScreenGrabberPlatform>::reset();
        auto *channel = dynamic_cast<MethodChannelScreenGrabber *>(&ScreenGrabberPlatform::instance());
        QVERIFY(channel != nullptr);
        QCOMPARE(channel->channel().name(), std::string("screen_grabber"));
    }

    void grabbedPng()
    {
        answerWith(codec::Reply::success(replyMap({{"width", codec::Value(std::int64_t(3000))},
                                                   {"height", codec::Value(std::int32_t(7))},
                                                   {"pngBytes", codec::Value(kPng)}})));
        const auto outcome = runTask(ScreenGrabber().grabScreen());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(outcome.value->has_value());
        const GrabbedPng &png = **outcome.value;
        // Reported as is, not checked against the PNG's own header.
        QCOMPARE(png.width, qint64(3000));
        QCOMPARE(png.height, qint64(7));
        QCOMPARE(png.pngBytes, QByteArray("\x89PNG\x00\x01\x02", 7));
        QCOMPARE(_channel->calls.size(), std::size_t(1));
        QCOMPARE(_channel->calls[0].method, std::string("grabScreen"));
        QVERIFY(_channel->calls[0].arguments.isNull());
    }

    void replies_data()
    {
        QTest::addColumn<codec::Value>("reply");
        QTest::addColumn<QString>("error"); // empty: completes with none

        const codec::Value w(std::int64_t(10));
        const codec::Value h(std::int64_t(20));
        QTest::newRow("null") << codec::Value() << "";
        QTest::newRow("empty pngBytes, any integer size")
            << replyMap({{"width", codec::Value(std::int64_t(-1))}, {"height", h}, {"pngBytes", codec::Value(codec::Bytes{})}})
            << "";
        QTest::newRow("not a map") << codec::Value(codec::List{})
                                   << "Reply of grabScreen is of type list; expected a map or null";
        QTest::newRow("no width, empty pngBytes")
            << replyMap({{"height", h}, {"pngBytes", codec::Value(codec::Bytes{})}})
            << "Reply of grabScreen has no \"width\"; expected an integer";
        QTest::newRow("width is a double, empty pngBytes")
            << replyMap({{"width", codec::Value(10.0)}, {"height", h}, {"pngBytes", codec::Value(codec::Bytes{})}})
            << "Reply of grabScreen has \"width\" of type double; expected an integer";
        QTest::newRow("width is text and height is missing")
            << replyMap({{"width", codec::Value("10")}, {"pngBytes", codec::Value(kPng)}})
            << "Reply of grabScreen has \"width\" of type string; expected an integer";
        QTest::newRow("height is null")
            << replyMap({{"width", w}, {"height", codec::Value()}, {"pngBytes", codec::Value(kPng)}})
            << "Reply of grabScreen has \"height\" of type null; expected an integer";
        QTest::newRow("no pngBytes") << replyMap({{"width", w}, {"height", h}})
                                     << "Reply of grabScreen has no \"pngBytes\"; expected bytes";
        QTest::newRow("pngBytes as a list of numbers")
            << replyMap({{"width", w}, {"height", h}, {"pngBytes", codec::Value(codec::List{codec::Value(std::int32_t(1))})}})
            << "Reply of grabScreen has \"pngBytes\" of type list; expected bytes";
        QTest::newRow("pngBytes as text") << replyMap({{"width", w}, {"height", h}, {"pngBytes", codec::Value("")}})
                                          << "Reply of grabScreen has \"pngBytes\" of type string; expected bytes";
    }

    void replies()
    {
        QFETCH(codec::Value, reply);
        QFETCH(QString, error);
        answerWith(codec::Reply::success(reply));
        const auto outcome = runTask(ScreenGrabber().grabScreen());
        QVERIFY(!outcome.timedOut);
        if (error.isEmpty()) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("")));
            QVERIFY(!outcome.value->has_value());
        } else {
            QCOMPARE(outcome.error.value_or("<no error>"), error);
        }
    }

    void channelFailures_data()
    {
        QTest::addColumn<int>("handler"); // 0 none, 1 error reply
        QTest::addColumn<QString>("message");
        QTest::newRow("no handler") << 0 << "No implementation found for method grabScreen on channel screen_grabber";
        QTest::newRow("error reply") << 1 << "ChannelError(capture_failed, null)";
    }

    void channelFailures()
    {
        QFETCH(int, handler);
        QFETCH(QString, message);
        if (handler == 1) {
            answerWith(codec::Reply::error("capture_failed"));
        }
        const auto outcome = runTask(ScreenGrabber().grabScreen());
        QVERIFY(!outcome.timedOut);
        QCOMPARE(outcome.error.value_or("<no error>"), message);
    }
};

QTEST_GUILESS_MAIN(TestScreenGrabber)
#include "tst_screen_grabber.moc"
