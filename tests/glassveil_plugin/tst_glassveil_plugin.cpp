#include "glassveil_plugin/glassveil_plugin_c_api.h"
#include "glassveil_plugin/win32_shim.h"
#include "host/channels/messenger.h"
#include "host/channels/method_channel.h"
#include "host/channels/plugin_loader.h"
#include "host/channels/plugin_registrar.h"
#include "support/task_runner.h"

#include <QTest>

#include <stdexcept>

Q_DECLARE_METATYPE(codec::Value)

namespace standin = glassveil::win32::standin;

namespace {

int windowA = 0;
int windowB = 0;

} // namespace

// The plug-in as the program reaches it: registered through its export on
// a host registrar, called over the messenger with the real codec.
class TestGlassveilPlugin : public QObject
{
    Q_OBJECT

    std::unique_ptr<Messenger> _messenger;
    std::unique_ptr<PluginRegistrar> _registrar;

    TaskOutcome<codec::Value> call(std::string method, codec::Value arguments = {})
    {
        MethodChannel channel("glassveil", _messenger.get());
        return runTask(channel.invokeMethod(std::move(method), std::move(arguments)));
    }

private Q_SLOTS:
    void init()
    {
        standin::reset();
        _messenger = std::make_unique<Messenger>();
        _registrar = std::make_unique<PluginRegistrar>(*_messenger);
        GlassveilPluginCApiRegisterWithRegistrar(_registrar->handle());
    }

    void cleanup()
    {
        _registrar.reset();
        _messenger.reset();
    }

    void registersOneChannel()
    {
        QVERIFY(_messenger->hasHandler("glassveil"));
    }

    void platformVersion_data()
    {
        QTest::addColumn<int>("major");
        QTest::addColumn<int>("minor");
        QTest::addColumn<QString>("reply");

        QTest::newRow("11 (10.0)") << 10 << 0 << "Windows 10+";
        QTest::newRow("a later major") << 11 << 0 << "Windows 10+";
        QTest::newRow("8.1 (6.3)") << 6 << 3 << "Windows 8";
        QTest::newRow("8 (6.2)") << 6 << 2 << "Windows 8";
        QTest::newRow("7 (6.1)") << 6 << 1 << "Windows 7";
        QTest::newRow("Vista (6.0)") << 6 << 0 << "Windows ";
        QTest::newRow("XP (5.1)") << 5 << 1 << "Windows ";
    }

    void platformVersion()
    {
        QFETCH(int, major);
        QFETCH(int, minor);
        QFETCH(QString, reply);
        standin::setWindowsVersion(static_cast<std::uint32_t>(major), static_cast<std::uint32_t>(minor));
        const auto outcome = call("getPlatformVersion");
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QCOMPARE(outcome.value->type(), codec::Type::String);
        QCOMPARE(QString::fromStdString(outcome.value->asString()), reply);
    }

    void blockAndUnblockSetTheActiveWindowsAffinity()
    {
        standin::setActiveWindow(&windowA);
        auto outcome = call("blockScreenshots");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityOf(&windowA), 0x11u);

        outcome = call("blockScreenshots");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityOf(&windowA), 0x11u);
        QCOMPARE(standin::affinityCalls(), 2);

        // Only the window active at the time is changed.
        standin::setActiveWindow(&windowB);
        outcome = call("unblockScreenshots");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityOf(&windowA), 0x11u);
        QCOMPARE(standin::affinityCalls(), 3);
    }

    void unblockClearsTheAffinity()
    {
        standin::setActiveWindow(&windowA);
        QVERIFY(call("blockScreenshots").ok());
        QVERIFY(call("unblockScreenshots").ok());
        QCOMPARE(standin::affinityOf(&windowA), 0u);
    }

    void answersTrueWithoutWindowOrWhenTheCallFails()
    {
        auto outcome = call("blockScreenshots");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityCalls(), 0); // no active window: nothing is called

        standin::setActiveWindow(&windowA);
        standin::setAffinityFails(true);
        outcome = call("blockScreenshots");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityCalls(), 1);
    }

    // "getDisplayAffinity" answers what the system reports for the window
    // "blockScreenshots" sets: the active one.
    void displayAffinityReadsTheActiveWindow()
    {
        standin::setActiveWindow(&windowA);
        auto outcome = call("getDisplayAffinity");
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(*outcome.value == codec::Value(std::int64_t(0)));

        QVERIFY(call("blockScreenshots").ok());
        outcome = call("getDisplayAffinity");
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(*outcome.value == codec::Value(std::int64_t(0x11)));

        // Another window active: its own affinity.
        standin::setActiveWindow(&windowB);
        outcome = call("getDisplayAffinity");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(std::int64_t(0)));

        standin::setActiveWindow(&windowA);
        QVERIFY(call("unblockScreenshots").ok());
        outcome = call("getDisplayAffinity");
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(std::int64_t(0)));
        // Reading never sets anything.
        QCOMPARE(standin::affinityCalls(), 2);
    }

    // Without an active window, or when Windows does not report the
    // affinity, the answer is null: the plug-in never answers an error.
    void displayAffinityIsNullWhenUnknown_data()
    {
        QTest::addColumn<bool>("window");
        QTest::newRow("no active window") << false;
        QTest::newRow("the read fails") << true;
    }

    void displayAffinityIsNullWhenUnknown()
    {
        QFETCH(bool, window);
        if (window) {
            standin::setActiveWindow(&windowA);
            QVERIFY(call("blockScreenshots").ok());
            standin::setAffinityReadFails(true);
        }
        const auto outcome = call("getDisplayAffinity");
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(outcome.value->isNull());
    }

    void argumentsAreIgnored_data()
    {
        QTest::addColumn<codec::Value>("arguments");
        codec::Map map;
        map.push_back({codec::Value("affinity"), codec::Value(std::int32_t(0))});
        QTest::newRow("map") << codec::Value(map);
        QTest::newRow("false") << codec::Value(false);
        QTest::newRow("text") << codec::Value("unblock");
        QTest::newRow("list") << codec::Value(codec::List{codec::Value()});
    }

    void argumentsAreIgnored()
    {
        QFETCH(codec::Value, arguments);
        standin::setActiveWindow(&windowA);
        const auto outcome = call("blockScreenshots", arguments);
        QVERIFY(outcome.ok());
        QVERIFY(*outcome.value == codec::Value(true));
        QCOMPARE(standin::affinityOf(&windowA), 0x11u);
    }

    void otherNamesAreNotImplemented_data()
    {
        QTest::addColumn<QString>("method");
        QTest::newRow("capital B") << "BlockScreenshots";
        QTest::newRow("lower case") << "blockscreenshots";
        QTest::newRow("trailing blank") << "blockScreenshots ";
        QTest::newRow("leading blank") << " blockScreenshots";
        QTest::newRow("unblock upper case") << "UNBLOCKSCREENSHOTS";
        QTest::newRow("version trailing blank") << "getPlatformVersion ";
        QTest::newRow("affinity upper case") << "GetDisplayAffinity";
        QTest::newRow("empty") << "";
        QTest::newRow("other") << "grabScreen";
    }

    void otherNamesAreNotImplemented()
    {
        QFETCH(QString, method);
        standin::setActiveWindow(&windowA);
        const auto outcome = call(method.toStdString());
        QCOMPARE(outcome.error.value_or("<no error>"),
                 QStringLiteral("No implementation found for method %1 on channel glassveil").arg(method));
        QCOMPARE(standin::affinityCalls(), 0);
    }

    void undecodableMessageIsAnsweredByTheKit()
    {
        std::optional<codec::Bytes> reply;
        bool answered = false;
        _messenger->send("glassveil", {0x06, 0x09, 'x'}, [&](std::optional<codec::Bytes> answer) {
            answered = true;
            reply = std::move(answer);
        });
        QTRY_VERIFY(answered);
        QVERIFY(reply.has_value());
        const codec::Reply decoded = codec::decodeReply(*reply);
        QCOMPARE(decoded.kind, codec::Reply::Kind::Error);
        QCOMPARE(decoded.errorCode, std::string("invalid_message"));
    }

    void destroyingTheRegistrarRemovesTheChannel()
    {
        _registrar.reset();
        QVERIFY(!_messenger->hasHandler("glassveil"));
        const auto outcome = call("blockScreenshots");
        QCOMPARE(outcome.error.value_or("<no error>"),
                 QStringLiteral("No implementation found for method blockScreenshots on channel glassveil"));
    }

    void registrationFailureStaysInsideThePlugin()
    {
        // A host whose functions fail (here by throwing, as a C++ host
        // might): the export must return normally, registering nothing.
        static const VarnuHostApi failingApi = [] {
            VarnuHostApi api{};
            api.struct_size = sizeof(VarnuHostApi);
            api.version = VARNU_PLUGIN_API_VERSION;
            api.registrar_messenger = [](VarnuPluginRegistrar *) -> VarnuMessenger * {
                throw std::runtime_error("host failure");
            };
            return api;
        }();
        VarnuPluginRegistrar failing{&failingApi};
        bool escaped = false;
        try {
            GlassveilPluginCApiRegisterWithRegistrar(&failing);
            GlassveilPluginCApiRegisterWithRegistrar(nullptr);
        } catch (...) {
            escaped = true;
        }
        QVERIFY(!escaped);
    }

    // ---- the loader, with the Linux build of the library ---------------

    void loaderRegistersTheLinuxBuild()
    {
        Messenger messenger;
        PluginRegistrar registrar(messenger);
        const bool loaded = loadPlugin(QStringLiteral(VARNU_BINARY_DIR),
                                       {QStringLiteral("glassveil_plugin"), "GlassveilPluginCApiRegisterWithRegistrar"},
                                       registrar.handle());
        QVERIFY(loaded);
        QVERIFY(messenger.hasHandler("glassveil"));
        MethodChannel channel("glassveil", &messenger);
        const auto outcome = runTask(channel.invokeMethod("blockScreenshots"));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or("timed out")));
        QVERIFY(*outcome.value == codec::Value(true));
    }

    void loaderSkipsAMissingPlugin()
    {
        Messenger messenger;
        PluginRegistrar registrar(messenger);
        QVERIFY(!loadPlugin(QStringLiteral(VARNU_BINARY_DIR),
                            {QStringLiteral("no_such_plugin"), "GlassveilPluginCApiRegisterWithRegistrar"},
                            registrar.handle()));
        QVERIFY(!loadPlugin(QStringLiteral(VARNU_BINARY_DIR),
                            {QStringLiteral("glassveil_plugin"), "NoSuchExport"}, registrar.handle()));
        QVERIFY(!messenger.hasHandler("glassveil"));
    }
};

QTEST_GUILESS_MAIN(TestGlassveilPlugin)
#include "tst_glassveil_plugin.moc"
