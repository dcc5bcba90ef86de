#pragma once

#include <QByteArray>
#include <QImage>

// A fast PNG writer for screen captures: 8-bit RGB (RGBA when the image has
// an alpha channel), one row filter for the whole image, fast deflate
// settings. Qt's own PNG writer spends most of its time in heavy deflate
// settings; a capture that is sent once and thrown away does not need them.
//
// The rows are filtered on separate threads, then cut into bands of equal
// estimated work that are compressed on separate threads (pure computation:
// each thread writes its own rows and its own output; the source image is
// only read), on threads that are started once and kept. Each band is
// compressed with libdeflate, and every band but the last is then left
// byte-aligned and open (host/image/deflate_joint.h), so that a decoder
// sees one ordinary zlib stream.
//
// The working buffers (about twice the raw picture) and compressors are
// kept for the next picture: fresh ones cost more than the packing. Safe to
// call from several threads at once (the buffers are then not shared).
struct PngOptions
{
    enum class Filter { None = 0, Sub = 1, Up = 2 };
    int level = 1;              // deflate level: 0 (stored) to 9
    Filter filter = Filter::Up;
    bool runLengthOnly = false; // zlib's Z_RLE strategy for every band but the last
    int threads = 0;            // bands compressed at once; 0: one per core
};

// The image as a PNG file; an empty array for a null image. Throws
// std::runtime_error when the compressor cannot run (out of memory).
QByteArray encodePng(const QImage &image, PngOptions options = {});
