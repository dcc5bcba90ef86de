#include "host/image/deflate_joint.h"

#include <QRandomGenerator>
#include <QTest>

#include <libdeflate.h>
#include <zlib.h>

#include <memory>
#include <vector>

// A complete libdeflate stream left open must be followed seamlessly by the
// next one: zlib's own decoder reads the joined data as one stream.
class TestDeflateJoint : public QObject
{
    Q_OBJECT

    using Bytes = std::vector<unsigned char>;

    static Bytes compressed(const QByteArray &input, int level)
    {
        std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
            libdeflate_alloc_compressor(level), libdeflate_free_compressor);
        const std::size_t bound = libdeflate_deflate_compress_bound(compressor.get(), std::size_t(input.size()));
        Bytes out(bound);
        out.resize(libdeflate_deflate_compress(compressor.get(), input.constData(), std::size_t(input.size()),
                                               out.data(), bound));
        return out;
    }

    // Raw inflate of the whole data; also whether the stream ended exactly
    // at the data's end.
    static QByteArray inflated(const Bytes &data, bool *endedAtTheEnd)
    {
        z_stream stream{};
        inflateInit2(&stream, -15);
        QByteArray out;
        std::vector<char> buffer(1 << 16);
        stream.next_in = const_cast<Bytef *>(data.data());
        stream.avail_in = static_cast<uInt>(data.size());
        int result = Z_OK;
        do {
            stream.next_out = reinterpret_cast<Bytef *>(buffer.data());
            stream.avail_out = static_cast<uInt>(buffer.size());
            result = inflate(&stream, Z_NO_FLUSH);
            out.append(buffer.data(), qsizetype(buffer.size() - stream.avail_out));
        } while (result == Z_OK && stream.avail_in > 0);
        *endedAtTheEnd = result == Z_STREAM_END && stream.avail_in == 0;
        inflateEnd(&stream);
        return result == Z_OK || result == Z_STREAM_END ? out : QByteArray("(corrupt)");
    }

    static QByteArray noise(int size, quint32 seed)
    {
        QByteArray bytes(size, Qt::Uninitialized);
        QRandomGenerator random(seed);
        for (char &byte : bytes) {
            byte = char(random.bounded(256));
        }
        return bytes;
    }

    static QByteArray screenLike(int rows)
    {
        QByteArray bytes;
        QRandomGenerator random(3);
        for (int row = 0; row < rows; ++row) {
            bytes.append(char(2));
            for (int x = 0; x < 3000; ++x) {
                // Runs of zeros (flat areas) and short noisy stretches.
                bytes.append(x % 500 < 420 ? char(0) : char(random.bounded(9)));
            }
        }
        return bytes;
    }

private Q_SLOTS:
    void joinedStreamsReadAsOne_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<int>("level");
        QTest::newRow("empty") << QByteArray() << 1;
        QTest::newRow("one byte") << QByteArray("x") << 1;
        QTest::newRow("text, fixed code") << QByteArray("the quick brown fox jumps over the lazy dog") << 1;
        QTest::newRow("repetitive, dynamic code") << QByteArray("abcabcabd").repeated(5000) << 6;
        // libdeflate stores what does not compress.
        QTest::newRow("noise, stored blocks") << noise(200000, 1) << 1;
        QTest::newRow("stored level") << noise(70000, 2) << 0;
        QTest::newRow("many blocks") << screenLike(800) << 1;
        QTest::newRow("many blocks, best level") << screenLike(300) << 12;
        QTest::newRow("mixed") << noise(1000, 4) + QByteArray(100000, 'a') + noise(3000, 5) << 1;
    }

    void joinedStreamsReadAsOne()
    {
        QFETCH(QByteArray, first);
        QFETCH(int, level);
        const QByteArray second = QByteArray("and then the next band ").repeated(40);
        Bytes joined = compressed(first, level);
        const std::size_t size = joined.size();
        joined.resize(size + kDeflateJointSlack);
        const std::size_t openSize = leaveDeflateStreamOpen(joined.data(), size, joined.size());
        QVERIFY(openSize > 0);
        joined.resize(openSize);
        // Left open, the first part ends on a byte and is not the end.
        bool ended = true;
        QCOMPARE(inflated(joined, &ended), first);
        QVERIFY(!ended);
        const Bytes tail = compressed(second, 1);
        joined.insert(joined.end(), tail.begin(), tail.end());
        QCOMPARE(inflated(joined, &ended), first + second);
        QVERIFY(ended);
    }

    void brokenStreamsAreRefused_data()
    {
        QTest::addColumn<QByteArray>("data");
        const Bytes good = compressed(QByteArray("abcabcabd").repeated(100), 6);
        const QByteArray whole(reinterpret_cast<const char *>(good.data()), qsizetype(good.size()));
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("cut short") << whole.left(whole.size() / 2);
        QTest::newRow("no final block") << QByteArray("\x00\x00\x00\xff\xff", 5);
        QTest::newRow("reserved block type") << QByteArray("\x07", 1);
        QTest::newRow("stored length mismatch") << QByteArray("\x01\x03\x00\x00\x00", 5);
        QTest::newRow("data after the end") << whole + QByteArray("\x00\x00", 2);
    }

    void brokenStreamsAreRefused()
    {
        QFETCH(QByteArray, data);
        Bytes bytes(data.begin(), data.end());
        bytes.resize(bytes.size() + kDeflateJointSlack);
        const Bytes before = bytes;
        QCOMPARE(leaveDeflateStreamOpen(bytes.data(), std::size_t(data.size()), bytes.size()), std::size_t(0));
        QVERIFY(bytes == before);
    }

    void tooLittleRoomIsRefused()
    {
        Bytes bytes = compressed(QByteArray("room"), 1);
        QCOMPARE(leaveDeflateStreamOpen(bytes.data(), bytes.size(), bytes.size() + kDeflateJointSlack - 1),
                 std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestDeflateJoint)
#include "tst_deflate_joint.moc"
