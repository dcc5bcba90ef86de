#include "host/image/deflate_joint.h"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little, "the bit reader loads little-endian words");

constexpr int kMaxCodeBits = 15;
// Codes up to this length are decoded with one table look-up; longer ones
// (rare in practice) bit by bit.
constexpr int kTableBits = 11;
constexpr int kLiteralLengthSymbols = 288;
constexpr int kUsedLengthSymbols = 286;
constexpr int kUsedDistanceSymbols = 30;
constexpr int kEndOfBlock = 256;

// Extra bits after the length symbols 257 to 285 and the distance symbols.
constexpr std::array<std::uint8_t, 29> kLengthExtraBits{0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2,
                                                        2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0};
constexpr std::array<std::uint8_t, kUsedDistanceSymbols> kDistanceExtraBits{
    0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13};

// Deflate's bits, least significant first. Past the end of the data it
// reads zeros; the walk notices through position().
class BitReader
{
public:
    BitReader(const unsigned char *data, std::size_t size) : _data(data), _size(size) {}

    // Makes at least 56 bits available.
    void refill()
    {
        if (_next + 8 <= _size) {
            // A whole word: the bits beyond the counted ones are the data's
            // next bits, so or-ing them in again later changes nothing.
            std::uint64_t word;
            std::memcpy(&word, _data + _next, sizeof word);
            _buffer |= word << _count;
            _next += (63 - _count) / 8;
            _count |= 56;
            return;
        }
        while (_count <= 56) {
            const std::uint64_t byte = _next < _size ? _data[_next] : 0;
            _buffer |= byte << _count;
            ++_next;
            _count += 8;
        }
    }

    std::uint32_t peek(unsigned bits) const
    {
        return static_cast<std::uint32_t>(_buffer & ((std::uint64_t(1) << bits) - 1));
    }

    void consume(unsigned bits)
    {
        _buffer >>= bits;
        _count -= bits;
    }

    std::uint32_t take(unsigned bits)
    {
        const std::uint32_t value = peek(bits);
        consume(bits);
        return value;
    }

    void alignToByte() { consume(_count % 8); }

    // After alignToByte().
    void skipBytes(std::size_t bytes)
    {
        if (bytes * 8 <= _count) {
            consume(static_cast<unsigned>(bytes * 8));
            return;
        }
        _next += bytes - _count / 8;
        _buffer = 0;
        _count = 0;
    }

    // Bits read so far.
    std::size_t position() const { return _next * 8 - _count; }

    // Whether more zeros past the end were loaded than the buffer holds,
    // so the position is past the end (a cheaper test than position()).
    bool overran() const { return _next > _size + 8; }

private:
    const unsigned char *_data;
    std::size_t _size;
    std::size_t _next = 0; // the next byte to load
    std::uint64_t _buffer = 0;
    unsigned _count = 0; // bits in _buffer
};

// A canonical Huffman code as deflate defines it, for decoding; a symbol's
// extra bits (a length's or a distance's) are skipped with it.
class HuffmanCode
{
public:
    // From the code length of each symbol (0: not used) and the extra bits
    // that follow each symbol (none when null). False when the lengths ask
    // for more codes than there are.
    bool build(const std::uint8_t *lengths, int symbols, const std::uint8_t *extraBits = nullptr)
    {
        _count.fill(0);
        for (int symbol = 0; symbol < symbols; ++symbol) {
            ++_count[lengths[symbol]];
            _extra[static_cast<std::size_t>(symbol)] = extraBits ? extraBits[symbol] : 0;
        }
        _count[0] = 0;
        int left = 1;
        for (int length = 1; length <= kMaxCodeBits; ++length) {
            left = left * 2 - _count[length];
            if (left < 0) {
                return false;
            }
        }
        std::array<std::uint16_t, kMaxCodeBits + 2> offset{};
        for (int length = 1; length <= kMaxCodeBits; ++length) {
            offset[length + 1] = static_cast<std::uint16_t>(offset[length] + _count[length]);
        }
        for (int symbol = 0; symbol < symbols; ++symbol) {
            if (lengths[symbol] != 0) {
                _symbol[offset[lengths[symbol]]++] = static_cast<std::uint16_t>(symbol);
            }
        }
        // The short codes into the table: a code of length n fills every
        // entry whose low n bits are the code, read in stream order.
        _table.fill(0);
        std::uint32_t code = 0;
        int index = 0;
        for (int length = 1; length <= kTableBits; ++length) {
            for (int i = 0; i < _count[length]; ++i) {
                const std::uint32_t symbol = _symbol[static_cast<std::size_t>(index++)];
                const std::uint32_t entry =
                    symbol << 16 | std::uint32_t(length + _extra[symbol]) << 4 | static_cast<std::uint32_t>(length);
                for (std::uint32_t slot = reversed(code, length); slot < _table.size(); slot += 1u << length) {
                    _table[slot] = entry;
                }
                ++code;
            }
            code <<= 1;
        }
        return true;
    }

    // One symbol, its code and extra bits consumed, or -1 when the bits are
    // no code. The reader must hold at least 15 bits and the extra ones.
    int decode(BitReader &reader) const
    {
        const std::uint32_t entry = _table[reader.peek(kTableBits)];
        if ((entry & 15) != 0) {
            reader.consume(entry >> 4 & 31);
            return static_cast<int>(entry >> 16);
        }
        // A longer code (or none): one bit at a time, first bit the code's
        // most significant.
        std::uint32_t bits = reader.peek(kMaxCodeBits);
        int code = 0;
        int first = 0;
        int index = 0;
        for (int length = 1; length <= kMaxCodeBits; ++length) {
            code |= static_cast<int>(bits & 1);
            bits >>= 1;
            const int count = _count[length];
            if (code - count < first) {
                const int symbol = _symbol[static_cast<std::size_t>(index + (code - first))];
                reader.consume(static_cast<unsigned>(length) + _extra[static_cast<std::size_t>(symbol)]);
                return symbol;
            }
            index += count;
            first = (first + count) << 1;
            code <<= 1;
        }
        return -1;
    }

private:
    static std::uint32_t reversed(std::uint32_t code, int length)
    {
        std::uint32_t result = 0;
        for (int i = 0; i < length; ++i) {
            result = result << 1 | (code >> i & 1);
        }
        return result;
    }

    std::array<std::uint16_t, kMaxCodeBits + 1> _count{};
    std::array<std::uint16_t, kLiteralLengthSymbols> _symbol{};
    std::array<std::uint8_t, kLiteralLengthSymbols> _extra{};
    // symbol << 16 | (code and extra bits) << 4 | code bits; 0: decode bit by bit
    std::array<std::uint32_t, 1 << kTableBits> _table{};
};

// The extra bits after each literal/length symbol: none after literals and
// the end of a block.
constexpr std::array<std::uint8_t, kLiteralLengthSymbols> literalLengthExtraBits()
{
    std::array<std::uint8_t, kLiteralLengthSymbols> extra{};
    for (std::size_t i = 0; i < kLengthExtraBits.size(); ++i) {
        extra[kEndOfBlock + 1 + i] = kLengthExtraBits[i];
    }
    return extra;
}
constexpr std::array<std::uint8_t, kLiteralLengthSymbols> kLiteralLengthExtraBits = literalLengthExtraBits();

struct FixedCodes
{
    HuffmanCode literalLength;
    HuffmanCode distance;

    FixedCodes()
    {
        std::array<std::uint8_t, kLiteralLengthSymbols> lengths{};
        for (int symbol = 0; symbol < kLiteralLengthSymbols; ++symbol) {
            lengths[static_cast<std::size_t>(symbol)] = symbol < 144 ? 8 : symbol < 256 ? 9 : symbol < 280 ? 7 : 8;
        }
        literalLength.build(lengths.data(), kLiteralLengthSymbols, kLiteralLengthExtraBits.data());
        lengths.fill(5);
        distance.build(lengths.data(), kUsedDistanceSymbols, kDistanceExtraBits.data());
    }
};

const FixedCodes &fixedCodes()
{
    static const FixedCodes codes;
    return codes;
}

// Walks a block's symbols up to its end-of-block code. False when a symbol
// is no code or the walk runs past the data. At most 48 bits a step: a
// length's code and extra bits, then a distance's.
bool walkSymbols(BitReader &reader, const HuffmanCode &literalLength, const HuffmanCode &distance)
{
    for (;;) {
        reader.refill();
        if (reader.overran()) {
            return false;
        }
        const int symbol = literalLength.decode(reader);
        if (static_cast<unsigned>(symbol) < kEndOfBlock) {
            continue; // a literal
        }
        if (symbol == kEndOfBlock) {
            return true;
        }
        if (symbol < 0 || symbol >= kUsedLengthSymbols) {
            return false;
        }
        const int distanceSymbol = distance.decode(reader);
        if (distanceSymbol < 0 || distanceSymbol >= kUsedDistanceSymbols) {
            return false;
        }
    }
}

// A dynamic block's header: the code lengths of its two codes, themselves
// Huffman-coded.
bool readDynamicCodes(BitReader &reader, HuffmanCode &literalLength, HuffmanCode &distance)
{
    reader.refill();
    const int lengthSymbols = static_cast<int>(reader.take(5)) + 257;
    const int distanceSymbols = static_cast<int>(reader.take(5)) + 1;
    const int codeLengthSymbols = static_cast<int>(reader.take(4)) + 4;
    if (lengthSymbols > kUsedLengthSymbols || distanceSymbols > kUsedDistanceSymbols) {
        return false;
    }
    static constexpr std::array<std::uint8_t, 19> order{16, 17, 18, 0, 8,  7, 9,  6, 10, 5,
                                                        11, 4,  12, 3, 13, 2, 14, 1, 15};
    std::array<std::uint8_t, 19> codeLengthLengths{};
    for (int i = 0; i < codeLengthSymbols; ++i) {
        reader.refill();
        codeLengthLengths[order[static_cast<std::size_t>(i)]] = static_cast<std::uint8_t>(reader.take(3));
    }
    HuffmanCode codeLengthCode;
    if (!codeLengthCode.build(codeLengthLengths.data(), 19)) {
        return false;
    }
    std::array<std::uint8_t, kUsedLengthSymbols + kUsedDistanceSymbols> lengths{};
    const int total = lengthSymbols + distanceSymbols;
    int index = 0;
    while (index < total) {
        reader.refill();
        const int symbol = codeLengthCode.decode(reader);
        if (symbol < 0) {
            return false;
        }
        if (symbol < 16) {
            lengths[static_cast<std::size_t>(index++)] = static_cast<std::uint8_t>(symbol);
            continue;
        }
        std::uint8_t repeated = 0;
        int times = 0;
        if (symbol == 16) {
            if (index == 0) {
                return false;
            }
            repeated = lengths[static_cast<std::size_t>(index - 1)];
            times = 3 + static_cast<int>(reader.take(2));
        } else if (symbol == 17) {
            times = 3 + static_cast<int>(reader.take(3));
        } else {
            times = 11 + static_cast<int>(reader.take(7));
        }
        if (index + times > total) {
            return false;
        }
        while (times-- > 0) {
            lengths[static_cast<std::size_t>(index++)] = repeated;
        }
    }
    if (lengths[kEndOfBlock] == 0) {
        return false;
    }
    return literalLength.build(lengths.data(), lengthSymbols, kLiteralLengthExtraBits.data())
        && distance.build(lengths.data() + lengthSymbols, distanceSymbols, kDistanceExtraBits.data());
}

bool skipStoredBlock(BitReader &reader)
{
    reader.alignToByte();
    reader.refill();
    const std::uint32_t length = reader.take(16);
    const std::uint32_t complement = reader.take(16);
    if ((length ^ 0xffffu) != complement) {
        return false;
    }
    reader.skipBytes(length);
    return true;
}

} // namespace

std::size_t leaveDeflateStreamOpen(unsigned char *data, std::size_t size, std::size_t capacity)
{
    if (capacity < size + kDeflateJointSlack) {
        return 0;
    }
    const std::size_t sizeBits = size * 8;
    BitReader reader(data, size);
    HuffmanCode literalLength;
    HuffmanCode distance;
    std::size_t finalBlock = 0;
    for (;;) {
        reader.refill();
        const std::size_t blockStart = reader.position();
        const bool final = reader.take(1) != 0;
        bool walked = false;
        switch (reader.take(2)) {
        case 0:
            walked = skipStoredBlock(reader);
            break;
        case 1:
            walked = walkSymbols(reader, fixedCodes().literalLength, fixedCodes().distance);
            break;
        case 2:
            walked = readDynamicCodes(reader, literalLength, distance) && walkSymbols(reader, literalLength, distance);
            break;
        default:
            break;
        }
        if (!walked || reader.position() > sizeBits) {
            return 0;
        }
        if (final) {
            finalBlock = blockStart;
            break;
        }
    }
    const std::size_t end = reader.position();
    if (sizeBits - end >= 8) {
        return 0; // more than padding after the stream's end
    }

    data[finalBlock / 8] &= static_cast<unsigned char>(~(1u << (finalBlock % 8)));
    // An empty stored block: three zero bits (not final, stored), zeros to
    // the byte boundary, then length 0 and its complement.
    if (end % 8 != 0) {
        data[end / 8] &= static_cast<unsigned char>((1u << (end % 8)) - 1);
    }
    const std::size_t lengthAt = (end + 3 + 7) / 8;
    for (std::size_t i = (end + 7) / 8; i < lengthAt; ++i) {
        data[i] = 0;
    }
    data[lengthAt] = 0;
    data[lengthAt + 1] = 0;
    data[lengthAt + 2] = 0xff;
    data[lengthAt + 3] = 0xff;
    return lengthAt + 4;
}
