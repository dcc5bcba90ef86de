#include "host/image/png_encoder.h"

#include <QRandomGenerator>
#include <QTest>

#include <thread>

Q_DECLARE_METATYPE(PngOptions)

// What the fast writer produces must decode to exactly the pixels it was
// given, whatever the filter and level.
class TestPngEncoder : public QObject
{
    Q_OBJECT

    static QImage noisyImage(QImage::Format format, int width, int height)
    {
        QImage image(width, height, format);
        QRandomGenerator random(42);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const int alpha = format == QImage::Format_ARGB32 ? int(random.bounded(256)) : 255;
                // Half noise, half flat areas, like a screen.
                const bool flat = x < width / 2;
                image.setPixel(x, y, qRgba(flat ? 30 : int(random.bounded(256)), flat ? 60 : int(random.bounded(256)),
                                           flat ? 90 : int(random.bounded(256)), alpha));
            }
        }
        return image;
    }

private Q_SLOTS:
    void decodesToTheSamePixels_data()
    {
        QTest::addColumn<QImage>("image");
        QTest::addColumn<PngOptions>("options");
        const QImage rgb = noisyImage(QImage::Format_RGB32, 37, 23);
        const QImage argb = noisyImage(QImage::Format_ARGB32, 19, 11);
        QTest::newRow("rgb, up, level 1") << rgb << PngOptions{1, PngOptions::Filter::Up, false};
        QTest::newRow("rgb, sub, rle") << rgb << PngOptions{1, PngOptions::Filter::Sub, true};
        QTest::newRow("rgb, none, stored") << rgb << PngOptions{0, PngOptions::Filter::None, false};
        QTest::newRow("rgb888 source") << rgb.convertToFormat(QImage::Format_RGB888) << PngOptions{};
        QTest::newRow("argb, up") << argb << PngOptions{};
        QTest::newRow("premultiplied source") << argb.convertToFormat(QImage::Format_ARGB32_Premultiplied)
                                              << PngOptions{6, PngOptions::Filter::Sub, false};
        QTest::newRow("one pixel") << noisyImage(QImage::Format_RGB32, 1, 1) << PngOptions{};
        // Large enough to be cut into bands that are compressed apart and
        // joined into one stream.
        const QImage large = noisyImage(QImage::Format_RGB32, 640, 410);
        QTest::newRow("bands, up") << large << PngOptions{1, PngOptions::Filter::Up, false, 3};
        QTest::newRow("bands, sub, rle") << large << PngOptions{1, PngOptions::Filter::Sub, true, 2};
        QTest::newRow("bands, stored") << large << PngOptions{0, PngOptions::Filter::None, false, 3};
        QTest::newRow("bands, level 9") << large << PngOptions{9, PngOptions::Filter::Up, false, 2};
        QTest::newRow("one band") << large << PngOptions{1, PngOptions::Filter::Up, false, 1};
        QTest::newRow("bands, argb") << noisyImage(QImage::Format_ARGB32, 400, 400)
                                     << PngOptions{1, PngOptions::Filter::Up, false, 2};
        // Each band a single row: the up filter must see the row above,
        // which belongs to the previous band.
        QTest::newRow("one row per band") << noisyImage(QImage::Format_RGB32, 90000, 3)
                                          << PngOptions{1, PngOptions::Filter::Up, false, 8};
    }

    void decodesToTheSamePixels()
    {
        QFETCH(QImage, image);
        QFETCH(PngOptions, options);
        const QByteArray png = encodePng(image, options);
        QImage decoded;
        QVERIFY(decoded.loadFromData(png, "PNG"));
        QCOMPARE(decoded.size(), image.size());
        const QImage::Format format = image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32;
        QCOMPARE(decoded.convertToFormat(format), image.convertToFormat(format));
    }

    // The writer keeps its buffers between pictures; pictures encoded at the
    // same time on two threads must not share them.
    void picturesEncodedAtOnceStayApart()
    {
        const QImage first = noisyImage(QImage::Format_RGB32, 700, 400);
        const QImage second = noisyImage(QImage::Format_ARGB32, 500, 300).mirrored(true, false);
        QByteArray firstPng;
        QByteArray secondPng;
        for (int round = 0; round < 5; ++round) {
            std::thread other([&] { secondPng = encodePng(second, PngOptions{1, PngOptions::Filter::Up, false, 2}); });
            firstPng = encodePng(first, PngOptions{1, PngOptions::Filter::Up, false, 2});
            other.join();
            QImage decoded;
            QVERIFY(decoded.loadFromData(firstPng, "PNG"));
            QCOMPARE(decoded.convertToFormat(QImage::Format_RGB32), first);
            QVERIFY(decoded.loadFromData(secondPng, "PNG"));
            QCOMPARE(decoded.convertToFormat(QImage::Format_ARGB32), second.convertToFormat(QImage::Format_ARGB32));
        }
    }

    void nullImageGivesNothing()
    {
        QVERIFY(encodePng(QImage()).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestPngEncoder)
#include "tst_png_encoder.moc"
