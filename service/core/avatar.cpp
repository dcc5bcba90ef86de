#include "service/core/avatar.h"

#include <zlib.h>

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace varnu::service {

namespace {

constexpr int kSize = 96;
constexpr int kScale = 6;
constexpr int kGlyphWidth = 5;
constexpr int kGlyphHeight = 7;

// 5x7 glyphs, one row per entry, the leftmost pixel in the highest bit.
struct Glyph
{
    char letter;
    std::array<std::uint8_t, kGlyphHeight> rows;
};

constexpr Glyph kGlyphs[] = {
    {'A', {0x0e, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}}, {'B', {0x1e, 0x11, 0x11, 0x1e, 0x11, 0x11, 0x1e}},
    {'C', {0x0e, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0e}}, {'D', {0x1e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1e}},
    {'E', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x1f}}, {'F', {0x1f, 0x10, 0x10, 0x1e, 0x10, 0x10, 0x10}},
    {'G', {0x0e, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0f}}, {'H', {0x11, 0x11, 0x11, 0x1f, 0x11, 0x11, 0x11}},
    {'I', {0x0e, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0e}}, {'J', {0x07, 0x02, 0x02, 0x02, 0x02, 0x12, 0x0c}},
    {'K', {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11}}, {'L', {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1f}},
    {'M', {0x11, 0x1b, 0x15, 0x15, 0x11, 0x11, 0x11}}, {'N', {0x11, 0x11, 0x19, 0x15, 0x13, 0x11, 0x11}},
    {'O', {0x0e, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'P', {0x1e, 0x11, 0x11, 0x1e, 0x10, 0x10, 0x10}},
    {'Q', {0x0e, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0d}}, {'R', {0x1e, 0x11, 0x11, 0x1e, 0x14, 0x12, 0x11}},
    {'S', {0x0f, 0x10, 0x10, 0x0e, 0x01, 0x01, 0x1e}}, {'T', {0x1f, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}},
    {'U', {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0e}}, {'V', {0x11, 0x11, 0x11, 0x11, 0x11, 0x0a, 0x04}},
    {'W', {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0a}}, {'X', {0x11, 0x11, 0x0a, 0x04, 0x0a, 0x11, 0x11}},
    {'Y', {0x11, 0x11, 0x11, 0x0a, 0x04, 0x04, 0x04}}, {'Z', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1f}},
    {'0', {0x0e, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0e}}, {'1', {0x04, 0x0c, 0x04, 0x04, 0x04, 0x04, 0x0e}},
    {'2', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1f}}, {'3', {0x1f, 0x02, 0x04, 0x02, 0x01, 0x11, 0x0e}},
    {'4', {0x02, 0x06, 0x0a, 0x12, 0x1f, 0x02, 0x02}}, {'5', {0x1f, 0x10, 0x1e, 0x01, 0x01, 0x11, 0x0e}},
    {'6', {0x06, 0x08, 0x10, 0x1e, 0x11, 0x11, 0x0e}}, {'7', {0x1f, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08}},
    {'8', {0x0e, 0x11, 0x11, 0x0e, 0x11, 0x11, 0x0e}}, {'9', {0x0e, 0x11, 0x11, 0x0f, 0x01, 0x02, 0x0c}},
    {'?', {0x0e, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04}},
};

// The base letters of U+00C0-U+00FF and U+0100-U+017F, "?" where none fits.
constexpr std::string_view kLatin1 = "AAAAAAACEEEEIIIIDNOOOOO?OUUUUYTSAAAAAAACEEEEIIIIDNOOOOO?OUUUUYTY";
constexpr std::string_view kLatinExtendedA =
    "AAAAAACCCCCCCCDDDDEEEEEEEEEEGGGGGGGGHHHHIIIIIIIIIIIIJJKKKLLLLLLLLLLNNNNNNNNNOOOOOOOORRRRRRSSSSSSSSTTTTTTUUUUUUUUUUUUWWYYYZZZZZZS";

const Glyph &glyphFor(char letter)
{
    for (const Glyph &glyph : kGlyphs) {
        if (glyph.letter == letter) {
            return glyph;
        }
    }
    return kGlyphs[std::size(kGlyphs) - 1];
}

// The first code point of a UTF-8 text, or 0.
char32_t firstCodePoint(std::string_view text)
{
    if (text.empty()) {
        return 0;
    }
    const auto c = static_cast<unsigned char>(text[0]);
    if (c < 0x80) {
        return c;
    }
    const int extra = (c & 0xe0) == 0xc0 ? 1 : (c & 0xf0) == 0xe0 ? 2 : (c & 0xf8) == 0xf0 ? 3 : -1;
    if (extra < 0 || text.size() <= static_cast<std::size_t>(extra)) {
        return '?';
    }
    char32_t value = c & (0x3f >> extra);
    for (int i = 1; i <= extra; ++i) {
        value = (value << 6) | (static_cast<unsigned char>(text[static_cast<std::size_t>(i)]) & 0x3f);
    }
    return value;
}

char initialOf(std::string_view word)
{
    const char32_t c = firstCodePoint(word);
    if (c >= 'a' && c <= 'z') {
        return static_cast<char>(c - 'a' + 'A');
    }
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
        return static_cast<char>(c);
    }
    if (c >= 0xc0 && c <= 0xff) {
        return kLatin1[c - 0xc0];
    }
    if (c >= 0x100 && c <= 0x17f) {
        return kLatinExtendedA[c - 0x100];
    }
    return '?';
}

std::vector<std::string_view> words(std::string_view text)
{
    std::vector<std::string_view> found;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto first = text.find_first_not_of(" \t\r\n", start);
        if (first == std::string_view::npos) {
            break;
        }
        const auto end = text.find_first_of(" \t\r\n", first);
        found.push_back(text.substr(first, end == std::string_view::npos ? std::string_view::npos : end - first));
        start = end == std::string_view::npos ? text.size() : end;
    }
    return found;
}

void appendChunk(std::string &png, const char *type, const std::string &data)
{
    auto be32 = [&](std::uint32_t value) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            png += static_cast<char>((value >> shift) & 0xff);
        }
    };
    be32(static_cast<std::uint32_t>(data.size()));
    std::string typed;
    typed.reserve(4 + data.size());
    typed.append(type, 4);
    typed.append(data);
    png += typed;
    be32(static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef *>(typed.data()), static_cast<uInt>(typed.size()))));
}

} // namespace

std::string avatarInitials(const std::string &name, const std::string &email)
{
    const auto parts = words(name);
    char initials[3] = {'?', 0, 0};
    if (!parts.empty()) {
        initials[0] = initialOf(parts.front());
        if (parts.size() > 1) {
            initials[1] = initialOf(parts.back());
        }
    } else if (!email.empty()) {
        initials[0] = initialOf(email);
    }
    return std::string(initials);
}

std::string avatarPng(const std::string &name, const std::string &email)
{
    static constexpr std::array<std::array<std::uint8_t, 3>, 8> palette = {{
        {0x2e, 0x7d, 0x32}, {0x15, 0x65, 0xc0}, {0x6a, 0x1b, 0x9a}, {0xc6, 0x28, 0x28},
        {0xef, 0x6c, 0x00}, {0x00, 0x83, 0x8f}, {0x45, 0x5a, 0x64}, {0xad, 0x14, 0x57},
    }};
    std::uint32_t hash = 2166136261u;
    for (unsigned char c : email) {
        hash = (hash ^ c) * 16777619u;
    }
    const auto &background = palette[hash % palette.size()];
    const std::string initials = avatarInitials(name, email);

    // Rows of RGB pixels, each behind its filter byte (0: none).
    std::string raw(static_cast<std::size_t>(kSize * (kSize * 3 + 1)), '\0');
    const int gap = kScale;
    const int textWidth = static_cast<int>(initials.size()) * kGlyphWidth * kScale + (static_cast<int>(initials.size()) - 1) * gap;
    const int left = (kSize - textWidth) / 2;
    const int top = (kSize - kGlyphHeight * kScale) / 2;
    for (int y = 0; y < kSize; ++y) {
        for (int x = 0; x < kSize; ++x) {
            bool ink = false;
            const int gx = x - left;
            const int gy = y - top;
            if (gx >= 0 && gy >= 0 && gy < kGlyphHeight * kScale) {
                const int cell = kGlyphWidth * kScale + gap;
                const auto index = static_cast<std::size_t>(gx / cell);
                const int column = (gx % cell) / kScale;
                if (index < initials.size() && column < kGlyphWidth) {
                    const Glyph &glyph = glyphFor(initials[index]);
                    ink = (glyph.rows[static_cast<std::size_t>(gy / kScale)] >> (kGlyphWidth - 1 - column)) & 1;
                }
            }
            const std::size_t at = static_cast<std::size_t>(y * (kSize * 3 + 1) + 1 + x * 3);
            for (std::size_t channel = 0; channel < 3; ++channel) {
                raw[at + channel] = static_cast<char>(ink ? 0xff : background[channel]);
            }
        }
    }

    uLongf packedSize = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(packedSize, '\0');
    compress2(reinterpret_cast<Bytef *>(packed.data()), &packedSize, reinterpret_cast<const Bytef *>(raw.data()),
              static_cast<uLong>(raw.size()), 9);
    packed.resize(packedSize);

    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string header;
    for (std::uint32_t dimension : {std::uint32_t(kSize), std::uint32_t(kSize)}) {
        for (int shift = 24; shift >= 0; shift -= 8) {
            header += static_cast<char>((dimension >> shift) & 0xff);
        }
    }
    header += std::string("\x08\x02\x00\x00\x00", 5);  // 8 bits, RGB, deflate, no filter, no interlace
    appendChunk(png, "IHDR", header);
    appendChunk(png, "IDAT", packed);
    appendChunk(png, "IEND", {});
    return png;
}

} // namespace varnu::service
