#pragma once

#include <QByteArray>
#include <QImage>

// A fast PNG writer for screen captures: 8-bit RGB (RGBA when the image has
// an alpha channel), one row filter for the whole image, zlib deflate at a
// low level. Qt's own PNG writer spends most of its time in heavy deflate
// settings; a capture that is sent once and thrown away does not need them.
struct PngOptions
{
    enum class Filter { None = 0, Sub = 1, Up = 2 };
    int level = 1;            // zlib level, 0 to 9
    Filter filter = Filter::Up;
    bool runLengthOnly = false; // zlib's Z_RLE strategy
};

// The image as a PNG file; an empty array for a null image.
QByteArray encodePng(const QImage &image, PngOptions options = {});
