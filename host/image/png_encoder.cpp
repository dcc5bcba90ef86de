#include "host/image/png_encoder.h"

#include "host/image/deflate_joint.h"

#include <QSemaphore>
#include <QThread>
#include <QThreadPool>

#include "common/cpu_features.h"

#ifdef VARNU_X86_VECTORS
#include <immintrin.h>
#endif

#include <libdeflate.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Bytes per thread below which splitting costs more than it saves.
constexpr qsizetype kMinThreadBytes = 256 * 1024;
// Bands per thread: the threads take the next band as they finish one, so
// bands that compress slower (noise) and faster (flat areas) even out.
// Small bands also stay in the processor's cache from filtering to
// compressing; each costs a new block header, a few dozen bytes.
constexpr int kBandsPerThread = 3;
constexpr qsizetype kMinBandBytes = 96 * 1024;
constexpr int kMaxThreads = 16;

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

// Writes one row of a Format_RGB888 image (already tightly packed RGB).
void packRow(const QImage &image, const Layout &layout, int y, unsigned char *out)
{
    std::memcpy(out, image.constScanLine(y), layout.rowBytes);
}

// The compressor and buffers of one thread, kept from one picture to the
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

    std::vector<unsigned char> filtered; // the band's rows: filter type, then bytes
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
    std::vector<std::unique_ptr<BandScratch>> threads;
    std::vector<std::vector<unsigned char>> compressed; // per band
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

// Each byte of a minus the same byte of b, four bytes at once.
inline std::uint32_t subtractBytes(std::uint32_t a, std::uint32_t b)
{
    constexpr std::uint32_t high = 0x80808080u;
    return ((a | high) - (b & ~high)) ^ ((a ^ ~b) & high);
}

// A pixel 0xAARRGGBB as the bytes R, G, B, A in memory order.
inline std::uint32_t pngOrder(std::uint32_t pixel)
{
    return (pixel & 0xff00ff00u) | (pixel >> 16 & 0xffu) | (pixel & 0xffu) << 16;
}

#ifdef VARNU_X86_VECTORS
// The up and none filters four pixels at a time, for processors with SSSE3
// (byte shuffles). Returns how many pixels it did: it stops where a 16-byte
// store would leave the row, and the caller does the rest one by one.
__attribute__((target("ssse3"))) int filterPixelsFourAtATime(const std::uint32_t *row, const std::uint32_t *above,
                                                             int width, std::size_t channels, unsigned char *out)
{
    const __m128i order = channels == 4 ? _mm_setr_epi8(2, 1, 0, 3, 6, 5, 4, 7, 10, 9, 8, 11, 14, 13, 12, 15)
                                        : _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;
    int x = 0;
    for (; static_cast<std::size_t>(x) * channels + 16 <= rowBytes; x += 4) {
        __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i *>(row + x));
        if (above) {
            pixels = _mm_sub_epi8(pixels, _mm_loadu_si128(reinterpret_cast<const __m128i *>(above + x)));
        }
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out + static_cast<std::size_t>(x) * channels),
                         _mm_shuffle_epi8(pixels, order));
    }
    return x;
}
#endif

// filterRows for 32-bit pixels (Format_RGB32 and Format_ARGB32): the
// filters work on whole pixels, since subtracting the packed bytes is the
// same as packing the subtracted pixels, so each pixel is read once and
// written once, without a packed copy of the rows first.
void filterPixelRows(const QImage &image, const Layout &layout, int firstRow, int endRow, unsigned char *rows)
{
    const std::size_t channels = layout.channels;
    const int width = layout.width;
    for (int y = firstRow; y < endRow; ++y) {
        unsigned char *out = rows + (layout.rowBytes + 1) * static_cast<std::size_t>(y - firstRow);
        *out++ = static_cast<unsigned char>(layout.filter);
        const auto *row = reinterpret_cast<const std::uint32_t *>(image.constScanLine(y));
        const std::uint32_t *above = layout.filter == PngOptions::Filter::Up && y > 0
            ? reinterpret_cast<const std::uint32_t *>(image.constScanLine(y - 1))
            : nullptr;
        std::uint32_t left = 0;
        int x = 0;
#ifdef VARNU_X86_VECTORS
        if (layout.filter != PngOptions::Filter::Sub && cpuHasSsse3()) {
            x = filterPixelsFourAtATime(row, above, width, channels, out);
            out += static_cast<std::size_t>(x) * channels;
        }
#endif
        for (; x < width; ++x) {
            const std::uint32_t pixel = row[x];
            std::uint32_t value = pixel;
            if (above) {
                value = subtractBytes(pixel, above[x]);
            } else if (layout.filter == PngOptions::Filter::Sub) {
                value = subtractBytes(pixel, left);
                left = pixel;
            }
            value = pngOrder(value);
            if (channels == 4 || x + 1 < width) {
                // Four bytes even for RGB: the next pixel overwrites the
                // fourth (the last pixel of a row does not, since the next
                // row's filter type is already there).
                std::memcpy(out, &value, 4);
            } else {
                std::memcpy(out, &value, 3);
            }
            out += channels;
        }
    }
}

// Filters rows [firstRow, endRow) into rows, each its filter type and its
// bytes.
void filterRows(const QImage &image, const Layout &layout, int firstRow, int endRow, unsigned char *rows,
                BandScratch &scratch)
{
    if (image.format() != QImage::Format_RGB888) {
        filterPixelRows(image, layout, firstRow, endRow, rows);
        return;
    }
    // Format_RGB888: packed already, filtered byte by byte.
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
        unsigned char *out = rows + (rowBytes + 1) * static_cast<std::size_t>(y - firstRow);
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
    }
}

// One horizontal band of rows, compressed on its own.
struct Band
{
    int firstRow = 0;
    int endRow = 0;
    std::size_t compressedSize = 0;
    quint32 adler = 1;
};

// A band in the middle of the stream with zlib: raw deflate ended with a
// sync flush, which closes the last block without marking it final and pads
// to a byte.
void compressOpenBandWithZlib(const unsigned char *input, std::size_t size, const PngOptions &options,
                              BandScratch &scratch, std::vector<unsigned char> &output, Band &band)
{
    z_stream *stream =
        scratch.zlib(std::clamp(options.level, 0, 9), options.runLengthOnly ? Z_RLE : Z_DEFAULT_STRATEGY);
    const uLong bound = deflateBound(stream, static_cast<uLong>(size)) + 64;
    stream->next_in = const_cast<Bytef *>(input);
    stream->avail_in = static_cast<uInt>(size);
    stream->next_out = sized(output, bound);
    stream->avail_out = static_cast<uInt>(bound);
    const int result = deflate(stream, Z_SYNC_FLUSH);
    if (result != Z_OK || stream->avail_in != 0 || stream->avail_out == 0) {
        throw std::runtime_error("Could not compress the PNG image");
    }
    band.compressedSize = stream->total_out;
}

// A band with libdeflate: one complete raw deflate stream, whose last block
// is final; a band in the middle is then left open for the next one.
void compressBandWithLibdeflate(const unsigned char *input, std::size_t size, const PngOptions &options,
                                BandScratch &scratch, std::vector<unsigned char> &output, Band &band, bool last)
{
    libdeflate_compressor *compressor = scratch.libdeflate(std::clamp(options.level, 0, 9));
    const std::size_t bound = libdeflate_deflate_compress_bound(compressor, size);
    unsigned char *out = sized(output, bound + kDeflateJointSlack);
    band.compressedSize = libdeflate_deflate_compress(compressor, input, size, out, bound);
    if (band.compressedSize != 0 && !last) {
        band.compressedSize = leaveDeflateStreamOpen(out, band.compressedSize, bound + kDeflateJointSlack);
    }
    if (band.compressedSize == 0) {
        throw std::runtime_error("Could not compress the PNG image");
    }
}

// Filters and compresses one band, on one thread: the band's filtered rows
// are still in the processor's cache when they are compressed.
void encodeBand(const QImage &image, const Layout &layout, const PngOptions &options, BandScratch &scratch,
                std::vector<unsigned char> &output, Band &band, bool last)
{
    const std::size_t size = (layout.rowBytes + 1) * static_cast<std::size_t>(band.endRow - band.firstRow);
    unsigned char *input = sized(scratch.filtered, size);
    filterRows(image, layout, band.firstRow, band.endRow, input, scratch);
    band.adler = libdeflate_adler32(1, input, size);
    if (options.runLengthOnly && !last) {
        compressOpenBandWithZlib(input, size, options, scratch, output, band);
    } else {
        compressBandWithLibdeflate(input, size, options, scratch, output, band, last);
    }
}

// Threads for a picture: as asked (0: one per core this process may use),
// fewer for a small one.
int threadCount(const Layout &layout, int threads)
{
    if (threads <= 0) {
        threads = QThread::idealThreadCount();
    }
    threads = std::clamp(threads, 1, kMaxThreads);
    const qsizetype total = static_cast<qsizetype>(layout.rowBytes + 1) * layout.height;
    const int bySize = static_cast<int>(std::max<qsizetype>(1, total / kMinThreadBytes));
    return std::max(1, std::min({threads, bySize, layout.height}));
}

// The rows cut into bands of (nearly) equal height: one on one thread,
// else kBandsPerThread for each thread, fewer when they would be small.
std::vector<Band> planBands(const Layout &layout, int threads)
{
    int count = 1;
    if (threads > 1) {
        const qsizetype total = static_cast<qsizetype>(layout.rowBytes + 1) * layout.height;
        const int bySize = static_cast<int>(std::max<qsizetype>(1, total / kMinBandBytes));
        count = std::max(threads, std::min({threads * kBandsPerThread, bySize, layout.height}));
    }
    std::vector<Band> bands(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        bands[static_cast<std::size_t>(i)].firstRow = static_cast<int>(qint64(layout.height) * i / count);
        bands[static_cast<std::size_t>(i)].endRow = static_cast<int>(qint64(layout.height) * (i + 1) / count);
    }
    return bands;
}

// The encoder's threads, started once and kept while pictures come:
// starting a thread for each band of each picture cost more processor time
// than some of the work itself.
QThreadPool &encoderThreads()
{
    static QThreadPool *const pool = [] {
        auto *threads = new QThreadPool;
        threads->setMaxThreadCount(kMaxThreads - 1);
        threads->setObjectName(QStringLiteral("png encoder"));
        return threads;
    }();
    return *pool;
}

// Runs work(i) for i in [0, count): all but the last on the encoder's
// threads, the last on this one. A failure is kept per index.
void runParallel(int count, const std::function<void(int)> &work)
{
    std::vector<std::string> errors(static_cast<std::size_t>(count));
    auto guarded = [&work, &errors](int index) noexcept {
        try {
            work(index);
        } catch (const std::exception &error) {
            errors[static_cast<std::size_t>(index)] = error.what();
        } catch (...) {
            errors[static_cast<std::size_t>(index)] = "Could not compress the PNG image";
        }
    };
    QSemaphore done;
    for (int i = 0; i + 1 < count; ++i) {
        encoderThreads().start([&guarded, &done, i] {
            guarded(i);
            done.release();
        });
    }
    guarded(count - 1);
    done.acquire(count - 1);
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

    const int threads = threadCount(layout, options.threads);
    std::vector<Band> bands = planBands(layout, threads);
    std::unique_ptr<Workspace> workspace = takeWorkspace();
    while (workspace->threads.size() < static_cast<std::size_t>(threads)) {
        workspace->threads.push_back(std::make_unique<BandScratch>());
    }
    if (workspace->compressed.size() < bands.size()) {
        workspace->compressed.resize(bands.size());
    }

    // Each thread takes the next band until none is left.
    std::atomic<std::size_t> nextBand{0};
    runParallel(threads, [&](int thread) {
        BandScratch &scratch = *workspace->threads[static_cast<std::size_t>(thread)];
        for (std::size_t i = nextBand++; i < bands.size(); i = nextBand++) {
            encodeBand(image, layout, options, scratch, workspace->compressed[i], bands[i], i + 1 == bands.size());
        }
    });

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
        png.append(reinterpret_cast<const char *>(workspace->compressed[i].data()),
                   static_cast<qsizetype>(bands[i].compressedSize));
    }
    keepWorkspace(std::move(workspace));
    appendBigEndian(png, adler);
    const quint32 crc = libdeflate_crc32(0, png.constData() + idatStart, static_cast<size_t>(png.size() - idatStart));
    appendBigEndian(png, crc);
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}
