#pragma once

#include <cstddef>

// Compressing a picture in bands on several threads needs each band's
// deflate data to end byte-aligned and not final, so that the next band's
// data can follow it in one stream. zlib does that with a sync flush; the
// faster libdeflate only writes complete streams. This turns a complete raw
// deflate stream into an open one: it walks the stream's blocks to find the
// final one and where it ends, clears the block's final mark and ends the
// data with an empty stored block (the five bytes of a sync flush at most),
// so that a decoder carries on into whatever follows.
//
// data holds size bytes of one raw deflate stream (no zlib header) and has
// room for capacity bytes; capacity must be at least size + 5. Returns the
// new size, or 0 when the data is not one valid deflate stream (the data is
// then unchanged) or capacity is too small.
std::size_t leaveDeflateStreamOpen(unsigned char *data, std::size_t size, std::size_t capacity);

// The room leaveDeflateStreamOpen may need beyond the stream's own size.
constexpr std::size_t kDeflateJointSlack = 5;
