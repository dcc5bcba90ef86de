#include "host/channels/standard_codec.h"

#include <QTest>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

// Every allocation of this test program goes through a counting operator
// new, so a test can see the most memory held at once while it runs.
namespace allocation_meter {

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};
std::atomic<std::size_t> base{0};
std::atomic<bool> measuring{false};

constexpr std::size_t kHeader = alignof(std::max_align_t);

void *allocate(std::size_t size)
{
    void *block = std::malloc(size + kHeader);
    if (!block) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t *>(block) = size;
    const std::size_t now = live.fetch_add(size) + size;
    if (measuring.load()) {
        std::size_t seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
    }
    return static_cast<char *>(block) + kHeader;
}

void release(void *pointer) noexcept
{
    if (!pointer) {
        return;
    }
    void *block = static_cast<char *>(pointer) - kHeader;
    live.fetch_sub(*static_cast<std::size_t *>(block));
    std::free(block);
}

} // namespace

void start()
{
    base = live.load();
    peak = live.load();
    measuring = true;
}

// The most bytes held at once since start(), beyond what was held then.
std::size_t stop()
{
    measuring = false;
    return peak.load() - base.load();
}

} // namespace allocation_meter

void *operator new(std::size_t size)
{
    return allocation_meter::allocate(size);
}
void *operator new[](std::size_t size)
{
    return allocation_meter::allocate(size);
}
void *operator new(std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocation_meter::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void *operator new[](std::size_t size, const std::nothrow_t &) noexcept
{
    try {
        return allocation_meter::allocate(size);
    } catch (...) {
        return nullptr;
    }
}
void operator delete(void *pointer) noexcept
{
    allocation_meter::release(pointer);
}
void operator delete[](void *pointer) noexcept
{
    allocation_meter::release(pointer);
}
void operator delete(void *pointer, std::size_t) noexcept
{
    allocation_meter::release(pointer);
}
void operator delete[](void *pointer, std::size_t) noexcept
{
    allocation_meter::release(pointer);
}
void operator delete(void *pointer, const std::nothrow_t &) noexcept
{
    allocation_meter::release(pointer);
}
void operator delete[](void *pointer, const std::nothrow_t &) noexcept
{
    allocation_meter::release(pointer);
}

Q_DECLARE_METATYPE(codec::Value)
Q_DECLARE_METATYPE(codec::Bytes)

namespace {

codec::Bytes bytes(std::initializer_list<int> values)
{
    codec::Bytes out;
    for (int value : values) {
        out.push_back(static_cast<std::uint8_t>(value));
    }
    return out;
}

codec::Value nested(int depth)
{
    codec::Value value;
    for (int i = 0; i < depth; ++i) {
        value = codec::Value(codec::List{value});
    }
    return value;
}

} // namespace

class TestStandardCodec : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void valueRoundTrip_data()
    {
        QTest::addColumn<codec::Value>("value");
        QTest::addColumn<codec::Bytes>("wire");

        QTest::newRow("null") << codec::Value() << bytes({0x00});
        QTest::newRow("true") << codec::Value(true) << bytes({0x01});
        QTest::newRow("false") << codec::Value(false) << bytes({0x02});
        QTest::newRow("int32 -2") << codec::Value(std::int32_t(-2)) << bytes({0x03, 0xfe, 0xff, 0xff, 0xff});
        QTest::newRow("int64 2^40") << codec::Value(std::int64_t(1) << 40)
                                    << bytes({0x04, 0, 0, 0, 0, 0, 0x01, 0, 0});
        QTest::newRow("int64 min") << codec::Value(std::numeric_limits<std::int64_t>::min())
                                   << bytes({0x04, 0, 0, 0, 0, 0, 0, 0, 0x80});
        QTest::newRow("double 1.5") << codec::Value(1.5) << bytes({0x05, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f});
        QTest::newRow("empty string") << codec::Value("") << bytes({0x06, 0x00});
        QTest::newRow("utf-8 string") << codec::Value("Vārnu") << bytes({0x06, 6, 'V', 0xc4, 0x81, 'r', 'n', 'u'});
        QTest::newRow("empty bytes") << codec::Value(codec::Bytes{}) << bytes({0x07, 0x00});
        QTest::newRow("bytes with zeros") << codec::Value(bytes({0, 255, 0})) << bytes({0x07, 3, 0, 255, 0});
        QTest::newRow("list") << codec::Value(codec::List{codec::Value(true), codec::Value()})
                              << bytes({0x08, 2, 0x01, 0x00});
        codec::Map map;
        map.push_back({codec::Value("width"), codec::Value(std::int64_t(7))});
        map.push_back({codec::Value(std::int32_t(1)), codec::Value(codec::Bytes{9})});
        QTest::newRow("map keeps order and any key")
            << codec::Value(map)
            << bytes({0x09, 2, 0x06, 5, 'w', 'i', 'd', 't', 'h', 0x04, 7, 0, 0, 0, 0, 0, 0, 0, 0x03, 1, 0, 0, 0, 0x07,
                      1, 9});
        // A 200-byte payload needs a two-byte length.
        const codec::Bytes long_bytes(200, 0xab);
        codec::Bytes long_wire(3 + long_bytes.size(), 0xab);
        long_wire[0] = 0x07;
        long_wire[1] = 0xc8;
        long_wire[2] = 0x01;
        QTest::newRow("two-byte length") << codec::Value(long_bytes) << long_wire;
        QTest::newRow("nesting at the limit") << nested(codec::kMaxDepth) << codec::encodeValue(nested(codec::kMaxDepth));
    }

    void valueRoundTrip()
    {
        QFETCH(codec::Value, value);
        QFETCH(codec::Bytes, wire);
        QCOMPARE(codec::encodeValue(value), wire);
        const codec::Value decoded = codec::decodeValue(wire);
        QVERIFY(decoded == value);
        QCOMPARE(decoded.type(), value.type());
    }

    void doubleSpecialValuesRoundTrip()
    {
        for (double number : {std::numeric_limits<double>::infinity(), -0.0, std::numeric_limits<double>::denorm_min()}) {
            const codec::Value decoded = codec::decodeValue(codec::encodeValue(codec::Value(number)));
            QCOMPARE(decoded.asDouble(), number);
            QCOMPARE(std::signbit(decoded.asDouble()), std::signbit(number));
        }
        const codec::Value nan = codec::decodeValue(codec::encodeValue(codec::Value(std::nan(""))));
        QVERIFY(std::isnan(nan.asDouble()));
    }

    void integerWidthsStayApart()
    {
        // The same number as int32 and int64 are different values on the wire.
        QVERIFY(codec::Value(std::int32_t(5)) != codec::Value(std::int64_t(5)));
        QCOMPARE(codec::decodeValue(codec::encodeValue(codec::Value(std::int32_t(5)))).type(), codec::Type::Int32);
        QVERIFY(codec::Value(std::int32_t(5)).isInteger());
        QCOMPARE(codec::Value(std::int32_t(-5)).asInteger(), std::int64_t(-5));
    }

    void methodCallRoundTrip()
    {
        codec::Map arguments;
        arguments.push_back({codec::Value("a"), codec::Value(codec::List{})});
        const codec::MethodCall call{"blockScreenshots", codec::Value(arguments)};
        const codec::MethodCall decoded = codec::decodeMethodCall(codec::encodeMethodCall(call));
        QCOMPARE(decoded.method, call.method);
        QVERIFY(decoded.arguments == call.arguments);
        QCOMPARE(codec::encodeMethodCall({"m", codec::Value()}), bytes({0x06, 1, 'm', 0x00}));
    }

    void replyRoundTrip()
    {
        const codec::Reply success = codec::decodeReply(codec::encodeReply(codec::Reply::success(codec::Value(true))));
        QCOMPARE(success.kind, codec::Reply::Kind::Success);
        QVERIFY(success.result == codec::Value(true));

        const codec::Reply error = codec::decodeReply(
            codec::encodeReply(codec::Reply::error("denied", std::string("No access"), codec::Value(std::int32_t(3)))));
        QCOMPARE(error.kind, codec::Reply::Kind::Error);
        QCOMPARE(error.errorCode, std::string("denied"));
        QCOMPARE(error.errorMessage.value_or("<none>"), std::string("No access"));
        QVERIFY(error.errorDetails == codec::Value(std::int32_t(3)));

        const codec::Reply withoutMessage = codec::decodeReply(codec::encodeReply(codec::Reply::error("x")));
        QVERIFY(!withoutMessage.errorMessage.has_value());

        QCOMPARE(codec::encodeReply(codec::Reply::notImplemented()), bytes({0x02}));
        QCOMPARE(codec::decodeReply(bytes({0x02})).kind, codec::Reply::Kind::NotImplemented);
    }

    void malformedValue_data()
    {
        QTest::addColumn<codec::Bytes>("wire");

        QTest::newRow("empty input") << codec::Bytes{};
        QTest::newRow("unknown tag") << bytes({0x0a});
        QTest::newRow("tag 0xff") << bytes({0xff});
        QTest::newRow("int32 cut short") << bytes({0x03, 1, 2, 3});
        QTest::newRow("int64 cut short") << bytes({0x04, 1, 2, 3, 4, 5, 6, 7});
        QTest::newRow("double cut short") << bytes({0x05, 0});
        QTest::newRow("string longer than input") << bytes({0x06, 5, 'a', 'b'});
        QTest::newRow("length without end") << bytes({0x07, 0x80});
        QTest::newRow("length with 11 groups")
            << bytes({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00});
        QTest::newRow("length of 2^63") << bytes({0x07, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01});
        QTest::newRow("huge bytes length") << bytes({0x07, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f});
        QTest::newRow("huge list count") << bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0x0f, 0x00});
        QTest::newRow("map count above half the rest") << bytes({0x09, 2, 0x00, 0x00, 0x00});
        QTest::newRow("map key without value") << bytes({0x09, 1, 0x00});
        QTest::newRow("length not in shortest form") << bytes({0x06, 0x81, 0x00, 'a'});
        QTest::newRow("invalid utf-8 lead") << bytes({0x06, 1, 0xff});
        QTest::newRow("overlong utf-8") << bytes({0x06, 2, 0xc0, 0xaf});
        QTest::newRow("utf-8 surrogate") << bytes({0x06, 3, 0xed, 0xa0, 0x80});
        QTest::newRow("utf-8 cut short") << bytes({0x06, 2, 0xe2, 0x82});
        QTest::newRow("utf-8 above U+10FFFF") << bytes({0x06, 4, 0xf4, 0x90, 0x80, 0x80});
        QTest::newRow("trailing byte") << bytes({0x00, 0x00});
        QTest::newRow("map repeats a text key")
            << bytes({0x09, 2, 0x06, 1, 'w', 0x03, 1, 0, 0, 0, 0x06, 1, 'w', 0x03, 2, 0, 0, 0});
        QTest::newRow("map repeats a list key") << bytes({0x09, 2, 0x08, 1, 0x00, 0x00, 0x08, 1, 0x00, 0x01});
        codec::Bytes deep;
        for (int i = 0; i <= codec::kMaxDepth; ++i) {
            deep.push_back(0x08);
            deep.push_back(1);
        }
        deep.push_back(0x00);
        QTest::newRow("nested one level too deep") << deep;
        codec::Bytes veryDeep;
        for (int i = 0; i < 100000; ++i) {
            veryDeep.push_back(0x08);
            veryDeep.push_back(1);
        }
        QTest::newRow("nested 100000 levels") << veryDeep;
    }

    void malformedValue()
    {
        QFETCH(codec::Bytes, wire);
        QVERIFY_THROWS_EXCEPTION(codec::DecodeError, codec::decodeValue(wire));
    }

    void malformedEnvelopes_data()
    {
        QTest::addColumn<codec::Bytes>("wire");
        QTest::addColumn<bool>("asCall");

        QTest::newRow("call: empty") << codec::Bytes{} << true;
        QTest::newRow("call: name is not a string") << bytes({0x03, 1, 0, 0, 0, 0x00}) << true;
        QTest::newRow("call: no arguments") << bytes({0x06, 1, 'm'}) << true;
        QTest::newRow("call: trailing byte") << bytes({0x06, 1, 'm', 0x00, 0x00}) << true;
        QTest::newRow("reply: empty") << codec::Bytes{} << false;
        QTest::newRow("reply: unknown kind") << bytes({0x03}) << false;
        QTest::newRow("reply: success without value") << bytes({0x00}) << false;
        QTest::newRow("reply: error code not a string") << bytes({0x01, 0x00, 0x00, 0x00}) << false;
        QTest::newRow("reply: error message is a number") << bytes({0x01, 0x06, 0, 0x03, 1, 0, 0, 0, 0x00}) << false;
        QTest::newRow("reply: error without details") << bytes({0x01, 0x06, 0, 0x00}) << false;
        QTest::newRow("reply: not implemented with payload") << bytes({0x02, 0x00}) << false;
    }

    void malformedEnvelopes()
    {
        QFETCH(codec::Bytes, wire);
        QFETCH(bool, asCall);
        if (asCall) {
            QVERIFY_THROWS_EXCEPTION(codec::DecodeError, codec::decodeMethodCall(wire));
        } else {
            QVERIFY_THROWS_EXCEPTION(codec::DecodeError, codec::decodeReply(wire));
        }
    }

    void keysOfDifferentTypesAreNotRepeats()
    {
        // "1", int32 1 and int64 1 are three keys.
        const codec::Bytes wire = bytes({0x09, 3, 0x06, 1, '1', 0x00, 0x03, 1, 0, 0, 0, 0x00, 0x04, 1, 0, 0, 0, 0, 0, 0,
                                         0, 0x00});
        QCOMPARE(codec::decodeValue(wire).asMap().size(), std::size_t(3));
    }

    void claimedCountsDoNotReserveMemory()
    {
        // Every level of the nest claims as many elements as bytes remain;
        // only the innermost list has them. What the decoder holds at any
        // moment must follow what it has decoded, not what was claimed.
        constexpr std::size_t kPadding = 20000;
        codec::Bytes wire;
        for (int level = 0; level < codec::kMaxDepth; ++level) {
            // Each level is a tag and a three-group length (4 bytes).
            const std::size_t rest = 4 * std::size_t(codec::kMaxDepth - level - 1) + kPadding;
            wire.push_back(0x08);
            wire.push_back(static_cast<std::uint8_t>(0x80 | (rest & 0x7f)));
            wire.push_back(static_cast<std::uint8_t>(0x80 | ((rest >> 7) & 0x7f)));
            wire.push_back(static_cast<std::uint8_t>(rest >> 14));
        }
        wire.insert(wire.end(), kPadding, 0x00);

        allocation_meter::start();
        QVERIFY_THROWS_EXCEPTION(codec::DecodeError, codec::decodeValue(wire));
        const std::size_t peak = allocation_meter::stop();
        QVERIFY2(peak < 200 * wire.size(),
                 qPrintable(QStringLiteral("peak %1 bytes for %2 input bytes").arg(peak).arg(wire.size())));
    }

    void findLooksUpStringKeysOnly()
    {
        codec::Map map;
        map.push_back({codec::Value(std::int32_t(1)), codec::Value("number key")});
        map.push_back({codec::Value("1"), codec::Value("text key")});
        const codec::Value value(map);
        QVERIFY(value.find("1") != nullptr);
        QCOMPARE(value.find("1")->asString(), std::string("text key"));
        QVERIFY(value.find("2") == nullptr);
        QVERIFY(codec::Value(codec::List{}).find("1") == nullptr);
    }
};

QTEST_GUILESS_MAIN(TestStandardCodec)
#include "tst_standard_codec.moc"
