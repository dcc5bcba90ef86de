// One overlay cycle's own work for a 1920x1080 screen: capture, PNG
// encode, the debug copy's write and building the analysis request's body
// (the network round trip and the service's time are not ours).
//
// Run it on an X display of 1920x1080, e.g.
//   xvfb-run -s "-screen 0 1920x1080x24" build/bench/bench_overlay_cycle
// A full-screen window shows screen-like content (panels, text, a gradient
// and a noisy photo-like area) so the capture sees more than a flat colour.
// Also prints the PNG's size against Qt's default writer for the same
// picture, and each part's figure on its own. Build in Release (or
// RelWithDebInfo) for meaningful figures.
//
// The PNG writer's floor: one thread of libdeflate at level 1 compressing
// the same picture's rows, already filtered (the writer's default filter).
// The writer's processor time, all its threads together, is set against
// it.

#include "app/models/api_service.h"
#include "bench_support.h"
#include "host/channels/messenger.h"
#include "host/channels/screen_grabber_handler.h"
#include "host/image/png_encoder.h"
#include "host/platform/private_file.h"
#include "screen_grabber/screen_grabber.h"

#include <QApplication>
#include <QBuffer>
#include <QCoro/QCoroTask>
#include <QDir>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QLinearGradient>
#include <QPainter>
#include <QRandomGenerator>
#include <QScreen>
#include <QTemporaryDir>
#include <QWidget>

#include <libdeflate.h>

#include <cstdio>
#include <ctime>
#include <functional>
#include <thread>
#include <vector>

namespace {

constexpr int kRuns = 15;

// CPU time of the whole process (all its threads) in milliseconds.
double processCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}

// On a machine shared with other work the wall-clock figure grows with the
// load; the CPU time this process spent does not (it leaves out the X
// server's share of a capture).
double lastCpuMs = 0;

double medianMs(const std::function<void()> &work)
{
    std::vector<double> times;
    std::vector<double> cpu;
    for (int i = 0; i < kRuns; ++i) {
        QElapsedTimer timer;
        const double cpuStart = processCpuMs();
        timer.start();
        work();
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        cpu.push_back(processCpuMs() - cpuStart);
    }
    lastCpuMs = median(cpu);
    return median(times);
}

QImage screenLikePicture(QSize size)
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(QColor(32, 33, 36));
    QPainter painter(&image);
    QLinearGradient gradient(0, 0, size.width(), size.height());
    gradient.setColorAt(0, QColor(20, 60, 120));
    gradient.setColorAt(1, QColor(200, 90, 40));
    painter.fillRect(0, 0, size.width(), 300, gradient);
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
    QRandomGenerator random(7);
    for (int y = 350; y < std::min(1000, size.height()); ++y) {
        auto *row = reinterpret_cast<QRgb *>(image.scanLine(y));
        for (int x = 1000; x < std::min(1800, size.width()); ++x) {
            const int base = (x + 2 * y) / 8 % 200;
            const int noise = int(random.bounded(6));
            row[x] = qRgb(base + noise, base / 2 + noise, 255 - base - noise);
        }
    }
    return image;
}

class PictureWindow : public QWidget
{
public:
    explicit PictureWindow(QImage picture) : _picture(std::move(picture)) {}

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.drawImage(0, 0, _picture);
    }

private:
    QImage _picture;
};

QByteArray qtDefaultPng(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "PNG");
    writer.write(image);
    return bytes;
}

// The picture's rows as the PNG writer compresses them by default: RGB, each
// row after its filter type (up: each byte minus the byte above).
std::vector<unsigned char> upFilteredRows(const QImage &picture)
{
    const QImage rgb = picture.convertToFormat(QImage::Format_RGB888);
    const std::size_t rowBytes = std::size_t(rgb.width()) * 3;
    std::vector<unsigned char> rows((rowBytes + 1) * std::size_t(rgb.height()));
    for (int y = 0; y < rgb.height(); ++y) {
        unsigned char *out = rows.data() + (rowBytes + 1) * std::size_t(y);
        *out++ = 2;
        const uchar *line = rgb.constScanLine(y);
        const uchar *above = y > 0 ? rgb.constScanLine(y - 1) : nullptr;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            out[i] = static_cast<unsigned char>(line[i] - (above ? above[i] : 0));
        }
    }
    return rows;
}

MultipartRequest analysisRequest(const QByteArray &png)
{
    MultipartRequest request;
    request.url = QStringLiteral("https://127.0.0.1/api/analyze");
    request.fields.append({QStringLiteral("prompt"), QStringLiteral("You are a trained analyst who studies user behavior "
                                                                    "on desktop computers.")});
    request.files.append({QStringLiteral("image_data"), QStringLiteral("screenshot_from_bytes.png"),
                          QStringLiteral("image/png"), png});
    return request;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    QScreen *screen = QGuiApplication::primaryScreen();
    if (!screen || QGuiApplication::platformName() == QStringLiteral("offscreen")) {
        std::printf("no real screen (platform %s): run under an X display of 1920x1080\n",
                    qPrintable(QGuiApplication::platformName()));
        return 1;
    }
    std::printf("screen %dx%d, %u hardware threads\n", screen->geometry().width(), screen->geometry().height(),
                std::thread::hardware_concurrency());

    PictureWindow window(screenLikePicture(screen->geometry().size()));
    window.setWindowFlag(Qt::FramelessWindowHint);
    window.setGeometry(screen->geometry());
    window.show();
    QElapsedTimer wait;
    wait.start();
    while (wait.elapsed() < 500) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    }

    QTemporaryDir folder;
    const QString debugCopy = folder.path() + QStringLiteral("/screen_grabber.png");

    // Each part on its own.
    QImage image;
    const double captureMs = medianMs([&] { image = screen->grabWindow(0).toImage(); });
    const double captureCpu = lastCpuMs;
    QByteArray png;
    const double encodeMs = medianMs([&] { png = encodePng(image); });
    const double encodeCpu = lastCpuMs;
    const double writeMs = medianMs([&] { writePrivateFile(debugCopy, png, FileDurability::Unsynced); });
    const double writeCpu = lastCpuMs;
    const MultipartRequest request = analysisRequest(png);
    QByteArray body;
    const double bodyMs = medianMs([&] { body = encodeMultipartFormData(request, "varnu-0123456789abcdef"); });
    const double bodyCpu = lastCpuMs;

    // The whole of it, one after the other, as a cycle runs it.
    const double cycleMs = medianMs([&] {
        const QImage captured = screen->grabWindow(0).toImage();
        const QByteArray encoded = encodePng(captured);
        writePrivateFile(debugCopy, encoded, FileDurability::Unsynced);
        const QByteArray built = encodeMultipartFormData(analysisRequest(encoded), "varnu-0123456789abcdef");
        Q_UNUSED(built);
    });
    const double cycleCpu = lastCpuMs;

    // The same through the "screen_grabber" channel as the overlay calls
    // it: the handler's capture and encode plus the reply's trip.
    registerScreenGrabberHandler(Messenger::instance());
    const double channelMs = medianMs([&] {
        const auto grabbed = QCoro::waitFor(ScreenGrabber().grabScreen());
        Q_UNUSED(grabbed);
    });
    const double channelCpu = lastCpuMs;

    std::printf("medians of %d runs: wall-clock ms, process CPU ms (all threads)\n", kRuns);
    std::printf("capture  (grabWindow + toImage, %dx%d)   %6.1f  %6.1f\n", image.width(), image.height(), captureMs,
                captureCpu);
    std::printf("encode   (our PNG writer, defaults)        %6.1f  %6.1f  %7.0f KiB\n", encodeMs, encodeCpu,
                png.size() / 1024.0);
    std::printf("write    (debug copy, owner-only)          %6.1f  %6.1f\n", writeMs, writeCpu);
    std::printf("body     (multipart request body)          %6.2f  %6.2f  %7.0f KiB\n", bodyMs, bodyCpu,
                body.size() / 1024.0);
    std::printf("cycle    (all four in a row)               %6.1f  %6.1f   target < 30 ms\n", cycleMs, cycleCpu);
    std::printf("channel  (grabScreen through the channel)  %6.1f  %6.1f\n", channelMs, channelCpu);
    printFigureLine("overlay cycle's own work, 1920x1080 (wall clock, median)", cycleMs, "ms", "under 30 ms",
                    cycleMs < 30.0);
    printFigureLine("overlay cycle's own work (process CPU, all threads)", cycleCpu, "ms");
    printFigureLine("overlay capture through the channel (wall clock)", channelMs, "ms");

    // The floor: one thread of libdeflate over the filtered rows.
    const std::vector<unsigned char> rows = upFilteredRows(image);
    libdeflate_compressor *compressor = libdeflate_alloc_compressor(1);
    std::vector<unsigned char> deflated(libdeflate_deflate_compress_bound(compressor, rows.size()));
    std::size_t deflatedSize = 0;
    medianMs([&] {
        deflatedSize = libdeflate_deflate_compress(compressor, rows.data(), rows.size(), deflated.data(),
                                                   deflated.size());
    });
    const double floorCpu = lastCpuMs;
    libdeflate_free_compressor(compressor);
    const double cpuRatio = encodeCpu / floorCpu;
    std::printf("floor    (one thread of libdeflate, level 1)  %6.1f  %6.1f  %7.0f KiB\n", floorCpu, floorCpu,
                double(deflatedSize) / 1024.0);
    std::printf("encode processor time / floor              %6.2f      target <= 1.30\n", cpuRatio);
    printFigureLine("overlay PNG encode, 1920x1080 (wall clock, median)", encodeMs, "ms");
    printFigureLine("overlay PNG encode (process CPU, all threads)", encodeCpu, "ms");
    printFigureLine("overlay PNG floor: one thread of libdeflate, level 1, same rows (CPU)", floorCpu, "ms");
    printFigureLine("overlay PNG encode CPU against its floor", cpuRatio, "times", "at most 1.3 times",
                    cpuRatio <= 1.3);

    QByteArray qtPng;
    const double qtMs = medianMs([&] { qtPng = qtDefaultPng(image); });
    std::printf("Qt's default PNG writer                    %6.1f  %6.1f  %7.0f KiB\n", qtMs, lastCpuMs,
                qtPng.size() / 1024.0);
    std::printf("size ratio ours / Qt default               %6.2f      target <= 1.20\n",
                double(png.size()) / double(qtPng.size()));
    const double sizeRatio = double(png.size()) / double(qtPng.size());
    printFigureLine("overlay PNG size against Qt's default writer", sizeRatio, "times", "at most 1.2 times",
                    sizeRatio <= 1.2);

    for (int threads : {1, 2, 4}) {
        for (int level : {1, 2, 4}) {
            for (bool rle : {false, true}) {
                if (rle && threads == 1) {
                    continue; // the only band is libdeflate's
                }
                PngOptions options;
                options.threads = threads;
                options.level = level;
                options.runLengthOnly = rle;
                QByteArray variant;
                const double ms = medianMs([&] { variant = encodePng(image, options); });
                std::printf("encode   threads %d, level %d%s          %6.1f  %6.1f  %7.0f KiB\n", threads, level,
                            rle ? ", zlib RLE" : "          ", ms, lastCpuMs, variant.size() / 1024.0);
            }
        }
    }
    return 0;
}
