#include "glassveil/glassveil.h"
#include "glassveil/method_channel_glassveil.h"
#include "host/channels/messenger.h"
#include "support/scripted_channel.h"
#include "support/task_runner.h"

#include <QTest>

Q_DECLARE_METATYPE(codec::Value)

// The capture-exclusion client over a messenger whose "glassveil" handler
// the test plays.
class TestGlassveil : public QObject
{
    Q_OBJECT

    std::unique_ptr<ScriptedChannel> _channel;

    void answerWith(codec::Reply reply) { _channel->answerWith(std::move(reply)); }

private Q_SLOTS:
    void init()
    {
        _channel = std::make_unique<ScriptedChannel>("glassveil");
        Facility<GlassveilPlatform>::set(std::make_shared<MethodChannelGlassveil>(_channel->messenger()));
    }

    void defaultInstanceIsTheMethodChannel()
    {
        // What the first use makes when nothing was installed.
        Facility<GlassveilPlatform>::reset();
        auto *channel = dynamic_cast<MethodChannelGlassveil *>(&GlassveilPlatform::instance());
        QVERIFY(channel != nullptr);
        QCOMPARE(channel->channel().name(), std::string("glassveil"));
    }

    void blockSendsBlockScreenshotsWithNullArguments()
    {
        answerWith(codec::Reply::success(codec::Value(true)));
        Glassveil glassveil;
        QVERIFY(runTask(glassveil.block()).ok());
        QVERIFY(runTask(glassveil.block()).ok());
        QCOMPARE(_channel->calls.size(), std::size_t(2));
        for (const auto &call : _channel->calls) {
            QCOMPARE(call.method, std::string("blockScreenshots"));
            QVERIFY(call.arguments.isNull());
        }
    }

    void anySuccessValueCompletes_data()
    {
        QTest::addColumn<codec::Value>("result");
        QTest::newRow("true") << codec::Value(true);
        QTest::newRow("false") << codec::Value(false);
        QTest::newRow("null") << codec::Value();
        QTest::newRow("text") << codec::Value("ok");
        QTest::newRow("empty bytes") << codec::Value(codec::Bytes{});
    }

    void anySuccessValueCompletes()
    {
        QFETCH(codec::Value, result);
        answerWith(codec::Reply::success(result));
        const auto outcome = runTask(Glassveil().block());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(outcome.finished);
    }

    void failures_data()
    {
        QTest::addColumn<int>("handler"); // 0 none, 1 error, 2 not implemented
        QTest::addColumn<QString>("message");
        QTest::newRow("no plug-in") << 0 << "No implementation found for method blockScreenshots on channel glassveil";
        QTest::newRow("error reply") << 1 << "ChannelError(failed, Could not set affinity)";
        QTest::newRow("not implemented")
            << 2 << "No implementation found for method blockScreenshots on channel glassveil";
    }

    void failures()
    {
        QFETCH(int, handler);
        QFETCH(QString, message);
        if (handler == 1) {
            answerWith(codec::Reply::error("failed", std::string("Could not set affinity")));
        } else if (handler == 2) {
            answerWith(codec::Reply::notImplemented());
        }
        const auto outcome = runTask(Glassveil().block());
        QVERIFY(!outcome.timedOut);
        QCOMPARE(outcome.error.value_or("<no error>"), message);
    }

    // The affinity read back: the plug-in's integer, of either width, as
    // it is; any other answer fails.
    void displayAffinity_data()
    {
        QTest::addColumn<int>("handler"); // 0 none, 1 the reply below, 2 not implemented
        QTest::addColumn<codec::Value>("result");
        QTest::addColumn<qint64>("affinity");
        QTest::addColumn<QString>("message");
        QTest::newRow("0x11 as int64") << 1 << codec::Value(std::int64_t(0x11)) << qint64(0x11) << QString();
        QTest::newRow("0x11 as int32") << 1 << codec::Value(std::int32_t(0x11)) << qint64(0x11) << QString();
        QTest::newRow("0") << 1 << codec::Value(std::int64_t(0)) << qint64(0) << QString();
        QTest::newRow("true is not an affinity")
            << 1 << codec::Value(true) << qint64(0) << "getDisplayAffinity answered a bool, not an integer";
        QTest::newRow("null: the system does not report it")
            << 1 << codec::Value() << qint64(0) << "the system does not report the display affinity";
        QTest::newRow("no plug-in") << 0 << codec::Value() << qint64(0)
                                    << "No implementation found for method getDisplayAffinity on channel glassveil";
        QTest::newRow("an older plug-in")
            << 2 << codec::Value() << qint64(0)
            << "No implementation found for method getDisplayAffinity on channel glassveil";
    }

    void displayAffinity()
    {
        QFETCH(int, handler);
        QFETCH(codec::Value, result);
        QFETCH(qint64, affinity);
        QFETCH(QString, message);
        if (handler == 1) {
            answerWith(codec::Reply::success(result));
        } else if (handler == 2) {
            answerWith(codec::Reply::notImplemented());
        }
        const auto outcome = runTask(Glassveil().displayAffinity());
        QVERIFY(!outcome.timedOut);
        if (message.isEmpty()) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("no value")));
            QCOMPARE(*outcome.value, affinity);
        } else {
            QCOMPARE(outcome.error.value_or("<no error>"), message);
        }
        if (handler != 0) {
            QCOMPARE(_channel->calls.size(), std::size_t(1));
            QCOMPARE(_channel->calls.front().method, std::string("getDisplayAffinity"));
            QVERIFY(_channel->calls.front().arguments.isNull());
        }
    }

    void errorReplyFailsTheRead()
    {
        answerWith(codec::Reply::error("no_window", std::string("There is no active window")));
        const auto outcome = runTask(Glassveil().displayAffinity());
        QCOMPARE(outcome.error.value_or("<no error>"),
                 QStringLiteral("ChannelError(no_window, There is no active window)"));
    }

    void blockForwardsToAReplacementInstance()
    {
        class CountingGlassveil : public GlassveilPlatform
        {
        public:
            int blocks = 0;
            QCoro::Task<> block() override
            {
                ++blocks;
                co_return;
            }
            QCoro::Task<qint64> displayAffinity() override { co_return 0x11; }
        };
        auto replacement = std::make_shared<CountingGlassveil>();
        Facility<GlassveilPlatform>::set(replacement);
        QVERIFY(runTask(Glassveil().block()).ok());
        QCOMPARE(replacement->blocks, 1);
        const auto affinity = runTask(Glassveil().displayAffinity());
        QVERIFY(affinity.ok());
        QCOMPARE(*affinity.value, qint64(0x11));
        QVERIFY(_channel->calls.empty());
    }
};

QTEST_GUILESS_MAIN(TestGlassveil)
#include "tst_glassveil.moc"
