// Screen capture and PNG encoding for the overlay's capture cycle.
//
// Prints the time of QScreen::grabWindow(0) when a real screen is present
// (run it on an X display, e.g. under xvfb-run at 1920x1080), and the time
// and size of encoding a 1920x1080 picture as PNG with Qt's default writer
// against the settings of our own writer. Without a real screen (offscreen
// platform) the encode figures use a synthetic screen-like 1920x1080 image,
// and the output says so. Build in Release for meaningful figures.

#include "bench_support.h"
#include "host/image/png_encoder.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace {

constexpr int kRuns = 9;

double medianMs(const std::function<void()> &work)
{
    std::vector<double> times;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

// A desktop-like picture: flat panels, text, a gradient and a noisy
// photo-like area.
QImage syntheticScreen()
{
    QImage image(1920, 1080, QImage::Format_RGB32);
    image.fill(QColor(32, 33, 36));
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, 1920, 1080);
    gradient.setColorAt(0, QColor(20, 60, 120));
    gradient.setColorAt(1, QColor(200, 90, 40));
    painter.fillRect(0, 0, 1920, 300, gradient);
    painter.fillRect(100, 350, 800, 650, QColor(250, 250, 250));
    painter.setPen(Qt::black);
    QFont font = painter.font();
    font.setPixelSize(16);
    painter.setFont(font);
    for (int line = 0; line < 38; ++line) {
        painter.drawText(120, 380 + line * 16,
                         QStringLiteral("Line %1: the quick brown fox jumps over the lazy dog 0123456789").arg(line));
    }
    painter.end();
    // A photo-like area: smooth shading with a little sensor noise.
    QRandomGenerator random(7);
    for (int y = 350; y < 1000; ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 1000; x < 1800; ++x) {
            const int base = (x + 2 * y) / 8 % 200;
            const int noise = int(random.bounded(6));
            row[x] = qRgb(base + noise, base / 2 + noise, 255 - base - noise);
        }
    }
    return image;
}

QByteArray qtPng(const QImage &image, int quality)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "PNG");
    if (quality >= 0) {
        writer.setQuality(quality);
    }
    writer.write(image);
    return bytes;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QImage image;
    QScreen *screen = QGuiApplication::primaryScreen();
    const bool realScreen = screen && QGuiApplication::platformName() != QStringLiteral("offscreen");
    if (realScreen) {
        const double grabMs = medianMs([&] { image = screen->grabWindow(0).toImage(); });
        std::printf("capture: QScreen::grabWindow(0) + toImage of %dx%d: %.1f ms (median of %d)\n", image.width(),
                    image.height(), grabMs, kRuns);
        printFigureLine("screen capture, grabWindow and toImage", grabMs, "ms");
    }
    if (image.isNull() || image.size() != QSize(1920, 1080)) {
        std::printf("capture: no real 1920x1080 screen (platform %s); encoding a synthetic 1920x1080 image\n",
                    qPrintable(QGuiApplication::platformName()));
        image = syntheticScreen();
    } else {
        // A bare Xvfb screen is one flat colour; draw over the capture so
        // the encoders see realistic content.
        image = syntheticScreen();
        std::printf("encode: a real screen's size, with synthetic screen-like content\n");
    }

    struct Case
    {
        const char *name;
        std::function<QByteArray()> encode;
    };
    const std::vector<Case> cases = {
        {"Qt QImageWriter PNG, default", [&] { return qtPng(image, -1); }},
        {"Qt QImageWriter PNG, quality 80", [&] { return qtPng(image, 80); }},
        {"ours, libdeflate level 1, Up filter (chosen)",
         [&] {
             return encodePng(image, {1, PngOptions::Filter::Up, false});
         }},
        {"ours, libdeflate level 1, Sub filter",
         [&] {
             return encodePng(image, {1, PngOptions::Filter::Sub, false});
         }},
        {"ours, libdeflate level 1, no filter",
         [&] {
             return encodePng(image, {1, PngOptions::Filter::None, false});
         }},
        {"ours, zlib RLE bands, Up filter",
         [&] {
             return encodePng(image, {1, PngOptions::Filter::Up, true});
         }},
        {"ours, libdeflate level 3, Up filter",
         [&] {
             return encodePng(image, {3, PngOptions::Filter::Up, false});
         }},
    };
    for (const Case &entry : cases) {
        QByteArray png;
        const double ms = medianMs([&] { png = entry.encode(); });
        std::printf("encode: %-42s %7.1f ms  %8.0f KiB\n", entry.name, ms, double(png.size()) / 1024.0);
        printFigureLine(("PNG encode 1920x1080: " + std::string(entry.name)).c_str(), ms, "ms");
    }
    return 0;
}
