#include "host/image/png_encoder.h"

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Bytes per band below which splitting costs more than it saves.
constexpr qsizetype kMinBandBytes = 256 * 1024;
constexpr int kMaxThreads = 16;
// libdeflate compresses about this much faster than zlib at the same level,
// so the band it takes carries that much more work and all bands finish
// together.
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

// The compressor of one band and its output, kept from one picture to the
// next (see Workspace).
class BandScratch
{
public:
    BandScratch() = default;
    BandScratch(const BandScratch &) = delete;
    BandScratch &operator=(const BandScratch &) = delete;
    ~BandScratch()
    {
        if (_zlibReady) {
            deflateEnd(&_zlib);
        }
    }

    // A raw deflate stream of zlib, reset for a new band.
    z_stream *zlib(int level, int strategy)
    {
        if (_zlibReady && _zlibLevel == level && _zlibStrategy == strategy) {
            deflateReset(&_zlib);
            return &_zlib;
        }
        if (_zlibReady) {
            deflateEnd(&_zlib);
            _zlibReady = false;
        }
        _zlib = z_stream{};
        if (deflateInit2(&_zlib, level, Z_DEFLATED, -15, 8, strategy) != Z_OK) {
            throw std::runtime_error("Could not start the PNG compressor");
        }
        _zlibReady = true;
        _zlibLevel = level;
        _zlibStrategy = strategy;
        return &_zlib;
    }

    libdeflate_compressor *libdeflate(int level)
    {
        if (!_libdeflate || _libdeflateLevel != level) {
            _libdeflate.reset(libdeflate_alloc_compressor(level));
            _libdeflateLevel = level;
            if (!_libdeflate) {
                throw std::runtime_error("Could not start the PNG compressor");
            }
        }
        return _libdeflate.get();
    }

    std::vector<unsigned char> compressed;
    std::vector<unsigned char> previousRow;
    std::vector<unsigned char> currentRow;

private:
    z_stream _zlib{};
    bool _zlibReady = false;
    int _zlibLevel = -1;
    int _zlibStrategy = -1;
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor *)> _libdeflate{nullptr,
                                                                                          libdeflate_free_compressor};
    int _libdeflateLevel = -1;
};

// The working memory of one picture, kept for the next: the overlay
// encodes screen after screen, and fresh buffers of this size cost a page
// fault per 4 KiB on first touch (and zeroing), which took longer than the
// packing itself. One workspace is kept.
struct Workspace
{
    std::vector<unsigned char> filtered; // every row: filter type, then bytes
    std::vector<std::uint32_t> rowCost;  // estimated compression work per row
    std::vector<std::unique_ptr<BandScratch>> bands;
};

std::mutex workspaceMutex;
std::unique_ptr<Workspace> keptWorkspace;

std::unique_ptr<Workspace> takeWorkspace()
{
    const std::lock_guard<std::mutex> lock(workspaceMutex);
    return keptWorkspace ? std::move(keptWorkspace) : std::make_unique<Workspace>();
}

void keepWorkspace(std::unique_ptr<Workspace> workspace)
{
    const std::lock_guard<std::mutex> lock(workspaceMutex);
    keptWorkspace = std::move(workspace);
}

unsigned char *sized(std::vector<unsigned char> &buffer, std::size_t size)
{
    if (buffer.size() < size) {
        buffer.resize(size);
    }
    return buffer.data();
}

// Filters rows [firstRow, endRow) into their places in the workspace and
// estimates each row's compression work: bytes that are not 0 after the
// filter (flat areas become runs of 0, which deflate fast) plus a share of
// the row's length.
void filterRows(const QImage &image, const Layout &layout, int firstRow, int endRow, Workspace &workspace,
                BandScratch &scratch)
{
    const std::size_t rowBytes = layout.rowBytes;
    const std::size_t channels = layout.channels;
    unsigned char *previous = sized(scratch.previousRow, rowBytes);
    unsigned char *current = sized(scratch.currentRow, rowBytes);
    if (firstRow > 0 && layout.filter == PngOptions::Filter::Up) {
        packRow(image, layout, firstRow - 1, previous);
    } else {
        std::memset(previous, 0, rowBytes);
    }
    for (int y = firstRow; y < endRow; ++y) {
        unsigned char *out = workspace.filtered.data() + (rowBytes + 1) * static_cast<std::size_t>(y);
        *out++ = static_cast<unsigned char>(layout.filter);
        switch (layout.filter) {
        case PngOptions::Filter::None:
            packRow(image, layout, y, out);
            break;
        case PngOptions::Filter::Sub:
            packRow(image, layout, y, current);
            for (std::size_t i = 0; i < channels; ++i) {
                out[i] = current[i];
            }
            for (std::size_t i = channels; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - current[i - channels]);
            }
            break;
        case PngOptions::Filter::Up:
            packRow(image, layout, y, current);
            for (std::size_t i = 0; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - previous[i]);
            }
            std::swap(previous, current);
            break;
        }
        std::uint32_t busy = 0;
        for (std::size_t i = 0; i < rowBytes; ++i) {
            busy += out[i] != 0;
        }
        workspace.rowCost[static_cast<std::size_t>(y)] = busy + static_cast<std::uint32_t>(rowBytes / 8);
    }
}

// One horizontal band of rows, compressed on its own.
struct Band
{
    int firstRow = 0;
    int endRow = 0;
    std::size_t compressedSize = 0;
    quint32 adler = 1;
    std::string error;
};

// A band in the middle of the stream: raw deflate ended with a sync flush,
// which closes the last block without marking it final and pads to a byte.
void compressOpenBand(const unsigned char *input, std::size_t size, const PngOptions &options, BandScratch &scratch,
                      Band &band)
{
    z_stream *stream = scratch.zlib(std::clamp(options.level, 0, 9), options.runLengthOnly ? Z_RLE : Z_DEFAULT_STRATEGY);
    const uLong bound = deflateBound(stream, static_cast<uLong>(size)) + 64;
    stream->next_in = const_cast<Bytef *>(input);
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = sized(scratch.compressed, bound);
    stream->avail_out = static_cast<uInt>(bound);
    const int result = deflate(stream, Z_SYNC_FLUSH);
    if (result != Z_OK || stream->avail_in != 0 || stream->avail_out == 0) {
        throw std::runtime_error("Could not compress the PNG image");
    }
    band.compressedSize = stream->total_out;
}

// The last band: one complete raw deflate stream whose last block is final.
void compressClosingBand(const unsigned char *input, std::size_t size, const PngOptions &options,
                         BandScratch &scratch, Band &band)
{
    libdeflate_compressor *compressor = scratch.libdeflate(std::clamp(options.level, 0, 9));
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, size);
    band.compressedSize = libdeflate_deflate_compress(compressor, input, size, sized(scratch.compressed, bound), bound);
    if (band.compressedSize == 0) {
        throw std::runtime_error("Could not compress the PNG image");
    }
}

void compressBand(const Layout &layout, const PngOptions &options, const Workspace &workspace, BandScratch &scratch,
                  Band &band, bool last)
{
    const std::size_t stride = layout.rowBytes + 1;
    const unsigned char *input = workspace.filtered.data() + stride * static_cast<std::size_t>(band.firstRow);
    const std::size_t size = stride * static_cast<std::size_t>(band.endRow - band.firstRow);
    band.adler = libdeflate_adler32(1, input, size);
    if (last) {
        compressClosingBand(input, size, options, scratch, band);
    } else {
        compressOpenBand(input, size, options, scratch, band);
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

// Cuts the rows into bands of equal estimated work, the last (libdeflate)
// band carrying kLastBandWeight times the others' share; every band has
// at least one row.
std::vector<Band> planBands(const std::vector<std::uint32_t> &rowCost, int height, int count)
{
    std::vector<Band> bands(static_cast<std::size_t>(count));
    double total = 0;
    for (int y = 0; y < height; ++y) {
        total += rowCost[static_cast<std::size_t>(y)];
    }
    const double share = total / (count - 1 + kLastBandWeight);
    double done = 0;
    int row = 0;
    for (int i = 0; i + 1 < count; ++i) {
        Band &band = bands[static_cast<std::size_t>(i)];
        band.firstRow = row;
        const double target = share * (i + 1);
        // Rows left for the bands after this one: one each at least.
        const int lastRowAllowed = height - (count - 1 - i);
        do {
            done += rowCost[static_cast<std::size_t>(row)];
            ++row;
        } while (row < lastRowAllowed && done + rowCost[static_cast<std::size_t>(row)] / 2.0 < target);
        band.endRow = row;
    }
    bands.back().firstRow = row;
    bands.back().endRow = height;
    return bands;
}

// Runs work(i) for i in [0, count): all but the last on threads of their
// own, the last on this one. A failure is kept per index.
void runParallel(int count, const std::function<void(int)> &work, std::vector<std::string> &errors)
{
    errors.assign(static_cast<std::size_t>(count), std::string());
    auto guarded = [&work, &errors](int index) noexcept {
        try {
            work(index);
        } catch (const std::exception &error) {
            errors[static_cast<std::size_t>(index)] = error.what();
        } catch (...) {
            errors[static_cast<std::size_t>(index)] = "Could not compress the PNG image";
        }
    };
    std::vector<std::thread> workers;
    workers.reserve(static_cast<std::size_t>(count - 1));
    for (int i = 0; i + 1 < count; ++i) {
        workers.emplace_back(guarded, i);
    }
    guarded(count - 1);
    for (std::thread &worker : workers) {
        worker.join();
    }
    for (const std::string &error : errors) {
        if (!error.empty()) {
            throw std::runtime_error(error);
        }
    }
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

    const int count = bandCount(layout, options.threads);
    std::unique_ptr<Workspace> workspace = takeWorkspace();
    sized(workspace->filtered, (layout.rowBytes + 1) * static_cast<std::size_t>(layout.height));
    workspace->rowCost.resize(static_cast<std::size_t>(layout.height));
    while (workspace->bands.size() < static_cast<std::size_t>(count)) {
        workspace->bands.push_back(std::make_unique<BandScratch>());
    }

    // First every thread filters an equal share of the rows; then the rows
    // are cut into bands of equal work, and each is compressed on its own.
    std::vector<std::string> errors;
    runParallel(
        count,
        [&](int index) {
            const int first = static_cast<int>(qint64(layout.height) * index / count);
            const int end = static_cast<int>(qint64(layout.height) * (index + 1) / count);
            filterRows(image, layout, first, end, *workspace, *workspace->bands[static_cast<std::size_t>(index)]);
        },
        errors);
    std::vector<Band> bands = planBands(workspace->rowCost, layout.height, count);
    runParallel(
        count,
        [&](int index) {
            compressBand(layout, options, *workspace, *workspace->bands[static_cast<std::size_t>(index)],
                         bands[static_cast<std::size_t>(index)], index + 1 == count);
        },
        errors);

    quint32 adler = 1;
    qsizetype compressedSize = 0;
    for (const Band &band : bands) {
        const qsizetype bandBytes = static_cast<qsizetype>(layout.rowBytes + 1) * (band.endRow - band.firstRow);
        adler = static_cast<quint32>(adler32_combine(adler, band.adler, static_cast<z_off_t>(bandBytes)));
        compressedSize += static_cast<qsizetype>(band.compressedSize);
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
    header[8] = 8;                                // bit depth
    header[9] = static_cast<char>(alpha ? 6 : 2); // colour type: RGBA or RGB
    header[10] = 0;                               // deflate
    header[11] = 0;                               // adaptive filtering
    header[12] = 0;                               // no interlace
    appendChunk(png, "IHDR", header, 13);

    appendBigEndian(png, static_cast<quint32>(idatSize));
    const qsizetype idatStart = png.size();
    png.append("IDAT\x78\x01", 6);
    for (std::size_t i = 0; i < bands.size(); ++i) {
        png.append(reinterpret_cast<const char *>(workspace->bands[i]->compressed.data()),
                   static_cast<qsizetype>(bands[i].compressedSize));
    }
    keepWorkspace(std::move(workspace));
    appendBigEndian(png, adler);
    const quint32 crc = libdeflate_crc32(0, png.constData() + idatStart, static_cast<size_t>(png.size() - idatStart));
    appendBigEndian(png, crc);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}
