#include "host/image/png_encoder.h"

#include <zlib.h>

#include <array>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace {

void appendBigEndian(QByteArray &out, quint32 value)
{
    const char bytes[4] = {static_cast<char>(value >> 24), static_cast<char>(value >> 16),
                           static_cast<char>(value >> 8), static_cast<char>(value)};
    out.append(bytes, 4);
}

void appendChunk(QByteArray &out, const char type[4], const char *data, qsizetype size)
{
    appendBigEndian(out, static_cast<quint32>(size));
    const qsizetype start = out.size();
    out.append(type, 4);
    out.append(data, size);
    uLong crc = crc32(0L, Z_NULL, 0);
    crc = crc32(crc, reinterpret_cast<const Bytef *>(out.constData() + start), static_cast<uInt>(size + 4));
    appendBigEndian(out, static_cast<quint32>(crc));
}

// Writes one row of source pixels as tightly packed RGB or RGBA bytes.
void packRow(const QImage &image, int y, bool alpha, std::vector<unsigned char> &row)
{
    const int width = image.width();
    if (image.format() == QImage::Format_RGB32 || image.format() == QImage::Format_ARGB32) {
        const auto *pixels = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        unsigned char *out = row.data();
        for (int x = 0; x < width; ++x) {
            const QRgb pixel = pixels[x];
            *out++ = static_cast<unsigned char>(qRed(pixel));
            *out++ = static_cast<unsigned char>(qGreen(pixel));
            *out++ = static_cast<unsigned char>(qBlue(pixel));
            if (alpha) {
                *out++ = static_cast<unsigned char>(qAlpha(pixel));
            }
        }
    } else {
        std::memcpy(row.data(), image.constScanLine(y), row.size());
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

    const int width = image.width();
    const int height = image.height();
    const std::size_t channels = alpha ? 4 : 3;
    const std::size_t rowBytes = static_cast<std::size_t>(width) * channels;

    QByteArray png("\x89PNG\r\n\x1a\n", 8);
    QByteArray header;
    appendBigEndian(header, static_cast<quint32>(width));
    appendBigEndian(header, static_cast<quint32>(height));
    header.append(char(8));                    // bit depth
    header.append(char(alpha ? 6 : 2));        // colour type: RGBA or RGB
    header.append(char(0));                    // deflate
    header.append(char(0));                    // adaptive filtering
    header.append(char(0));                    // no interlace
    appendChunk(png, "IHDR", header.constData(), header.size());

    z_stream stream{};
    if (deflateInit2(&stream, options.level, Z_DEFLATED, 15, 8,
                     options.runLengthOnly ? Z_RLE : Z_DEFAULT_STRATEGY) != Z_OK) {
        throw std::runtime_error("Could not start the PNG compressor");
    }
    QByteArray compressed;
    compressed.resize(static_cast<qsizetype>(deflateBound(&stream, static_cast<uLong>((rowBytes + 1) * height))));
    stream.next_out = reinterpret_cast<Bytef *>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());

    std::vector<unsigned char> previous(rowBytes, 0);
    std::vector<unsigned char> current(rowBytes);
    std::vector<unsigned char> filtered(rowBytes + 1);
    filtered[0] = static_cast<unsigned char>(options.filter);
    for (int y = 0; y < height; ++y) {
        packRow(image, y, alpha, current);
        unsigned char *out = filtered.data() + 1;
        switch (options.filter) {
        case PngOptions::Filter::None:
            std::memcpy(out, current.data(), rowBytes);
            break;
        case PngOptions::Filter::Sub:
            for (std::size_t i = 0; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - (i >= channels ? current[i - channels] : 0));
            }
            break;
        case PngOptions::Filter::Up:
            for (std::size_t i = 0; i < rowBytes; ++i) {
                out[i] = static_cast<unsigned char>(current[i] - previous[i]);
            }
            break;
        }
        stream.next_in = filtered.data();
        stream.avail_in = static_cast<uInt>(filtered.size());
        const int flush = y + 1 == height ? Z_FINISH : Z_NO_FLUSH;
        const int result = deflate(&stream, flush);
        if (result == Z_STREAM_ERROR || stream.avail_in != 0) {
            deflateEnd(&stream);
            throw std::runtime_error("Could not compress the PNG image");
        }
        std::swap(previous, current);
    }
    compressed.resize(static_cast<qsizetype>(stream.total_out));
    deflateEnd(&stream);

    appendChunk(png, "IDAT", compressed.constData(), compressed.size());
    appendChunk(png, "IEND", nullptr, 0);
    return png;
}
