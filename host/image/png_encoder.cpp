#include "host/image/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Rows per band below which splitting costs more than it saves.
constexpr qsizetype kMinBandBytes = 256 * 1024;
constexpr int kMaxThreads = 16;
// libdeflate compresses this much faster than zlib at the same level, so
// the band it takes is that much taller and all bands finish together.
constexpr double kLastBandWeight = 1.4;

void putBigEndian(char *out, quint32 value)
{
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

void appendBigEndian(QByteArray &out, quint32 value)
{
    char bytes[4];
    putBigEndian(bytes, value);
    out.append(bytes, 4);
}

void appendChunk(QByteArray &out, const char type[4], const char *data, qsizetype size)
{
    appendBigEndian(out, static_cast<quint32>(size));
    out.append(type, 4);
    out.append(data, size);
    quint32 crc = libdeflate_crc32(0, type, 4);
    if (size > 0) {
        // A null buffer would reset the running value.
        crc = libdeflate_crc32(crc, data, static_cast<size_t>(size));
    }
    appendBigEndian(out, crc);
}

struct Layout
{
    int width = 0;
    int height = 0;
    bool alpha = false;
    std::size_t channels = 3;
    std::size_t rowBytes = 0;
    PngOptions::Filter filter = PngOptions::Filter::Up;
};

// Writes one row of source pixels as tightly packed RGB or RGBA bytes.
void packRow(const QImage &image, const Layout &layout, int y, unsigned char *out)
{
    if (image.format() == QImage::Format_RGB888) {
        std::memcpy(out, image.constScanLine(y), layout.rowBytes);
        return;
    }
    // Format_RGB32 or Format_ARGB32 (non-premultiplied).
    const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
    if (layout.alpha) {
        for (int x = 0; x < layout.width; ++x) {
            const QRgb pixel = pixels[x];
            out[0] = static_cast<unsigned char>(qRed(pixel));
            out[1] = static_cast<unsigned char>(qGreen(pixel));
            out[2] = static_cast<unsigned char>(qBlue(pixel));
            out[3] = static_cast<unsigned char>(qAlpha(pixel));
            out += 4;
        }
    } else {
        for (int x = 0; x < layout.width; ++x) {
            const QRgb pixel = pixels[x];
            out[0] = static_cast<unsigned char>(qRed(pixel));
            out[1] = static_cast<unsigned char>(qGreen(pixel));
            out[2] = static_cast<unsigned char>(qBlue(pixel));
            out += 3;
        }
    }
}

// One horizontal band of rows: filtered into its own buffer, then
// compressed into its own output.
struct Band
{
    int firstRow = 0;
    int endRow = 0;
    std::vector<unsigned char> filtered;
    std::vector<unsigned char> compressed;
    quint32 adler = 1;
    std::string error;
};

void filterBand(const QImage &image, const Layout &layout, Band &band)
{
    const std::size_t rowBytes = layout.rowBytes;
    const std::size_t channels = layout.channels;
    band.filtered.resize((rowBytes + 1) * static_cast<std::size_t>(band.endRow - band.firstRow));
    std::vector<unsigned char> previous(rowBytes, 0);
    std::vector<unsigned char> current(rowBytes);
    if (band.firstRow > 0 && layout.filter == PngOptions::Filter::Up) {
        packRow(image, layout, band.firstRow - 1, previous.data());
    }
    unsigned char *out = band.filtered.data();
    for (int y = band.firstRow; y < band.endRow; ++y) {
        *out++ = static_cast<unsigned char>(layout.filter);
        switch (layout.filter) {
        case PngOptions::Filter::None:
            packRow(image, layout, y, out);
            break;
        case PngOptions::Filter::Sub:
            packRow(image, layout, y, current.data());
            for (std::size_t i = 0; i < channels; ++i) {
                out[i] = current[i];
            }
            for (std::size_t i = channels; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - current[i - channels]);
            }
            break;
        case PngOptions::Filter::Up:
            packRow(image, layout, y, current.data());
            for (std::size_t i = 0; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - previous[i]);
            }
            std::swap(previous, current);
            break;
        }
        out += rowBytes;
    }
    band.adler = libdeflate_adler32(1, band.filtered.data(), band.filtered.size());
}

// A band in the middle of the stream: raw deflate ended with a sync flush,
// which closes the last block without marking it final and pads to a byte.
void compressOpenBand(Band &band, const PngOptions &options)
{
    z_stream stream{};
    const int level = std::clamp(options.level, 0, 9);
    if (deflateInit2(&stream, level, Z_DEFLATED, -15, 8, options.runLengthOnly ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("Could not start the PNG compressor");
    }
    const uLong bound = deflateBound(&stream, static_cast<uLong>(band.filtered.size())) + 64;
    band.compressed.resize(bound);
    stream.next_in = band.filtered.data();
    stream.avail_in = static_cast<uInt>(band.filtered.size());
    stream.next_out = band.compressed.data();
    stream.avail_out = static_cast<uInt>(band.compressed.size());
    const int result = deflate(&stream, Z_SYNC_FLUSH);
    const bool complete = result == Z_OK && stream.avail_in == 0 && stream.avail_out > 0;
    band.compressed.resize(stream.total_out);
    deflateEnd(&stream);
    if (!complete) {
        throw std::runtime_error("Could not compress the PNG image");
    }
}

// The last band: one complete raw deflate stream whose last block is final.
void compressClosingBand(Band &band, const PngOptions &options)
{
    const std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> compressor(
        libdeflate_alloc_compressor(std::clamp(options.level, 0, 9)), libdeflate_free_compressor);
    if (!compressor) {
        throw std::runtime_error("Could not start the PNG compressor");
    }
    band.compressed.resize(libdeflate_deflate_compress_bound(compressor.get(), band.filtered.size()));
    const std::size_t size = libdeflate_deflate_compress(compressor.get(), band.filtered.data(), band.filtered.size(),
                                                         band.compressed.data(), band.compressed.size());
    if (size == 0) {
        throw std::runtime_error("Could not compress the PNG image");
    }
    band.compressed.resize(size);
}

void runBand(const QImage &image, const Layout &layout, const PngOptions &options, Band &band, bool last) noexcept
{
    try {
        filterBand(image, layout, band);
        if (last) {
            compressClosingBand(band, options);
        } else {
            compressOpenBand(band, options);
        }
        // The filtered rows are no longer needed; free them early.
        std::vector<unsigned char>().swap(band.filtered);
    } catch (const std::exception &error) {
        band.error = error.what();
    } catch (...) {
        band.error = "Could not compress the PNG image";
    }
}

int bandCount(const Layout &layout, int threads)
{
    if (threads <= 0) {
        threads = static_cast<int>(std::thread::hardware_concurrency());
    }
    threads = std::clamp(threads, 1, kMaxThreads);
    const qsizetype total = static_cast<qsizetype>(layout.rowBytes + 1) * layout.height;
    const int bySize = static_cast<int>(std::max<qsizetype>(1, total / kMinBandBytes));
    return std::max(1, std::min({threads, bySize, layout.height}));
}

// Cuts the rows into bands: the last (libdeflate) band is taller than the
// others by kLastBandWeight.
std::vector<Band> planBands(const Layout &layout, int count)
{
    std::vector<Band> bands(static_cast<std::size_t>(count));
    const double unit = layout.height / (count - 1 + kLastBandWeight);
    int row = 0;
    for (int i = 0; i < count; ++i) {
        bands[static_cast<std::size_t>(i)].firstRow = row;
        row = i + 1 == count ? layout.height : std::min(layout.height - (count - 1 - i), std::max(row + 1, int((i + 1) * unit)));
        bands[static_cast<std::size_t>(i)].endRow = row;
    }
    return bands;
}

} // namespace

QByteArray encodePng(const QImage &source, PngOptions options)
{
    if (source.isNull()) {
        return {};
    }
    const bool alpha = source.hasAlphaChannel();
    QImage image = source;
    if (alpha) {
        if (image.format() != QImage::Format_ARGB32) {
            image = image.convertToFormat(QImage::Format_ARGB32);
        }
    } else if (image.format() != QImage::Format_RGB32 && image.format() != QImage::Format_RGB888) {
        image = image.convertToFormat(QImage::Format_RGB888);
    }

    Layout layout;
    layout.width = image.width();
    layout.height = image.height();
    layout.alpha = alpha;
    layout.channels = alpha ? 4 : 3;
    layout.rowBytes = static_cast<std::size_t>(layout.width) * layout.channels;
    layout.filter = options.filter;

    std::vector<Band> bands = planBands(layout, bandCount(layout, options.threads));
    {
        std::vector<std::thread> workers;
        workers.reserve(bands.size() - 1);
        for (std::size_t i = 0; i + 1 < bands.size(); ++i) {
            workers.emplace_back(runBand, std::cref(image), std::cref(layout), std::cref(options), std::ref(bands[i]),
                                 false);
        }
        runBand(image, layout, options, bands.back(), true);
        for (std::thread &worker : workers) {
            worker.join();
        }
    }
    quint32 adler = 1;
    qsizetype compressedSize = 0;
    for (const Band &band : bands) {
        if (!band.error.empty()) {
            throw std::runtime_error(band.error);
        }
        const qsizetype bandBytes = static_cast<qsizetype>(layout.rowBytes + 1) * (band.endRow - band.firstRow);
        adler = static_cast<quint32>(adler32_combine(adler, band.adler, static_cast<z_off_t>(bandBytes)));
        compressedSize += static_cast<qsizetype>(band.compressed.size());
    }

    // The zlib stream: a header for deflate with a 32 KiB window and the
    // fastest setting, the bands in order, the Adler-32 of the filtered rows.
    const qsizetype idatSize = 2 + compressedSize + 4;
    QByteArray png;
    png.reserve(8 + 25 + 12 + idatSize + 12);
    png.append("\x89PNG\r\n\x1a\n", 8);
    char header[13];
    putBigEndian(header, static_cast<quint32>(layout.width));
    putBigEndian(header + 4, static_cast<quint32>(layout.height));
    header[8] = 8;                        // bit depth
    header[9] = static_cast<char>(alpha ? 6 : 2); // colour type: RGBA or RGB
    header[10] = 0;                       // deflate
    header[11] = 0;                       // adaptive filtering
    header[12] = 0;                       // no interlace
    appendChunk(png, "IHDR", header, 13);

    appendBigEndian(png, static_cast<quint32>(idatSize));
    const qsizetype idatStart = png.size();
    png.append("IDAT\x78\x01", 6);
    for (const Band &band : bands) {
        png.append(reinterpret_cast<const char *>(band.compressed.data()), static_cast<qsizetype>(band.compressed.size()));
    }
    appendBigEndian(png, adler);
    const quint32 crc = libdeflate_crc32(0, png.constData() + idatStart, static_cast<size_t>(png.size() - idatStart));
    appendBigEndian(png, crc);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}
