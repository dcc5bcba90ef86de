#include "app/models/chat_file.h"

#include "host/crypto/aes_cipher.h"
#include "host/crypto/secure_random.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>

#include "common/cpu_features.h"

#ifdef VARNU_X86_VECTORS
#include <immintrin.h>
#endif

namespace {

// The compact form of a file: head, the vector's base64 text, middle, the
// cipher's base64 text, tail.
constexpr QByteArrayView fileHead("{\"iv\":\"");
constexpr QByteArrayView fileMiddle("\",\"cipher\":\"");
constexpr QByteArrayView fileTail("\"}");

constexpr qint64 base64Length(qint64 bytes)
{
    return (bytes + 2) / 3 * 4;
}

// Standard base64 with padding, as QByteArray::toBase64 writes it, but into
// a given buffer (base64Length(length) bytes) and a pair of characters for
// each twelve bits. Gives the characters written.
qsizetype encodeBase64(const char *data, qsizetype length, char *out)
{
    static constexpr char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    struct Pairs
    {
        char at[4096][2];
        constexpr Pairs() : at{}
        {
            for (int i = 0; i < 4096; ++i) {
                at[i][0] = letters[i >> 6];
                at[i][1] = letters[i & 63];
            }
        }
    };
    static constexpr Pairs pairs;
    const auto *in = reinterpret_cast<const unsigned char *>(data);
    char *to = out;
    qsizetype i = 0;
    for (; i + 3 <= length; i += 3) {
        const quint32 bits = quint32(in[i]) << 16 | quint32(in[i + 1]) << 8 | in[i + 2];
        std::memcpy(to, pairs.at[bits >> 12], 2);
        std::memcpy(to + 2, pairs.at[bits & 0xFFF], 2);
        to += 4;
    }
    if (const qsizetype rest = length - i) {
        const quint32 bits = quint32(in[i]) << 16 | (rest == 2 ? quint32(in[i + 1]) << 8 : 0);
        *to++ = letters[bits >> 18];
        *to++ = letters[(bits >> 12) & 63];
        *to++ = rest == 2 ? letters[(bits >> 6) & 63] : '=';
        *to++ = '=';
    }
    return to - out;
}

QByteArray decodeBase64Member(const nlohmann::ordered_json &value, QByteArray::Base64Options alphabet,
                              const char *member)
{
    const auto &text = value.get_ref<const std::string &>();
    const auto decoded = QByteArray::fromBase64Encoding(
        QByteArray::fromRawData(text.data(), static_cast<qsizetype>(text.size())),
        alphabet | QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded) {
        throw std::runtime_error(std::string("The \"") + member + "\" of a chat file is not valid base64");
    }
    return decoded.decoded;
}

// The two members of a file in exactly the form this program writes,
// {"iv":"…","cipher":"…"}, both canonical base64, decoded. Gives false for
// any other text, which then takes the general way.
bool decodeCompactFile(QByteArrayView text, QByteArray &iv, QByteArray &cipher)
{
    constexpr QByteArrayView head = fileHead;
    constexpr QByteArrayView middle = fileMiddle;
    constexpr QByteArrayView tail = fileTail;
    const QByteArrayView all = text;
    if (!all.startsWith(head) || !all.endsWith(tail)) {
        return false;
    }
    const qsizetype ivEnd = all.indexOf('"', head.size());
    if (ivEnd < 0 || ivEnd + middle.size() + tail.size() > all.size() || all.sliced(ivEnd, middle.size()) != middle) {
        return false;
    }
    const qsizetype cipherStart = ivEnd + middle.size();
    const QByteArrayView cipherText = all.sliced(cipherStart, all.size() - tail.size() - cipherStart);
    return ChatFile::decodeCanonicalBase64(all.sliced(head.size(), ivEnd - head.size()),
                                           QByteArray::Base64UrlEncoding, iv)
        && ChatFile::decodeCanonicalBase64(cipherText, QByteArray::Base64Encoding, cipher);
}

#ifdef VARNU_X86_VECTORS
// Decodes standard base64 sixteen characters at a time into twelve bytes,
// for as long as both `in` (from `*at` on, up to `length`) and the room of
// `out` allow whole steps with four bytes to spare; `*at` and `*to` move on
// over what was decoded. False when a character outside the alphabet was
// met (then nothing more is certain). For processors with SSSE3.
__attribute__((target("ssse3"))) bool decodeStandardBase64Ssse3(const unsigned char *in, qsizetype length,
                                                                 qsizetype *at, unsigned char **to,
                                                                 const unsigned char *outEnd)
{
    const auto between = [](__m128i bytes, char low, char high) {
        return _mm_and_si128(_mm_cmpgt_epi8(bytes, _mm_set1_epi8(static_cast<char>(low - 1))),
                             _mm_cmplt_epi8(bytes, _mm_set1_epi8(static_cast<char>(high + 1))));
    };
    // The bytes of each group of four in the order they are written.
    const __m128i order = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    qsizetype i = *at;
    unsigned char *out = *to;
    while (length - i >= 16 && outEnd - out >= 16) {
        // Bytes from 0x80 up are negative here, so in none of the ranges.
        const __m128i chars = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        const __m128i upper = between(chars, 'A', 'Z');
        const __m128i lower = between(chars, 'a', 'z');
        const __m128i digit = between(chars, '0', '9');
        const __m128i plus = _mm_cmpeq_epi8(chars, _mm_set1_epi8('+'));
        const __m128i slash = _mm_cmpeq_epi8(chars, _mm_set1_epi8('/'));
        const __m128i valid = _mm_or_si128(_mm_or_si128(_mm_or_si128(upper, lower), _mm_or_si128(digit, plus)), slash);
        if (_mm_movemask_epi8(valid) != 0xFFFF) {
            return false;
        }
        // What each character adds to become its six bits.
        const __m128i shift = _mm_or_si128(
            _mm_or_si128(_mm_and_si128(upper, _mm_set1_epi8(-'A')), _mm_and_si128(lower, _mm_set1_epi8(26 - 'a'))),
            _mm_or_si128(_mm_or_si128(_mm_and_si128(digit, _mm_set1_epi8(52 - '0')),
                                      _mm_and_si128(plus, _mm_set1_epi8(62 - '+'))),
                         _mm_and_si128(slash, _mm_set1_epi8(63 - '/'))));
        const __m128i sixBits = _mm_add_epi8(chars, shift);
        // Pairs of six bits into twelve, pairs of twelve into twenty-four.
        const __m128i twelve = _mm_maddubs_epi16(sixBits, _mm_set1_epi32(0x01400140));
        const __m128i twentyFour = _mm_madd_epi16(twelve, _mm_set1_epi32(0x00011000));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(twentyFour, order));
        i += 16;
        out += 12;
    }
    *at = i;
    *to = out;
    return true;
}
#endif

} // namespace

namespace ChatFile {

bool decodeCanonicalBase64(QByteArrayView text, QByteArray::Base64Options alphabet, QByteArray &out)
{
    // Each character's six bits already in their place within a group of
    // three bytes, one table per position; a character outside the
    // alphabet sets the top bit, which no valid group has.
    struct Tables
    {
        quint32 at[4][256];
        constexpr explicit Tables(bool url) : at{}
        {
            for (auto &table : at) {
                for (quint32 &v : table) {
                    v = 0x80000000u;
                }
            }
            const char *letters = url ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"
                                      : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
            for (quint32 i = 0; i < 64; ++i) {
                const auto c = static_cast<unsigned char>(letters[i]);
                at[0][c] = i << 18;
                at[1][c] = i << 12;
                at[2][c] = i << 6;
                at[3][c] = i;
            }
        }
    };
    static constexpr Tables standard(false);
    static constexpr Tables url(true);
    const auto &at = (alphabet & QByteArray::Base64UrlEncoding) ? url.at : standard.at;

    const qsizetype size = text.size();
    if (size == 0 || size % 4 != 0) {
        return false;
    }
    const auto *in = reinterpret_cast<const unsigned char *>(text.data());
    const int padding = in[size - 1] == '=' ? (in[size - 2] == '=' ? 2 : 1) : 0;
    out.resize(size / 4 * 3 - padding);
    auto *to = reinterpret_cast<unsigned char *>(out.data());
    const qsizetype whole = padding ? size - 4 : size;
    qsizetype start = 0;
#ifdef VARNU_X86_VECTORS
    if (!(alphabet & QByteArray::Base64UrlEncoding) && cpuHasSsse3()
        && !decodeStandardBase64Ssse3(in, whole, &start, &to,
                                      reinterpret_cast<const unsigned char *>(out.constData()) + out.size())) {
        return false;
    }
#endif
    quint32 invalid = 0;
    for (qsizetype i = start; i < whole; i += 4) {
        const quint32 bits = at[0][in[i]] | at[1][in[i + 1]] | at[2][in[i + 2]] | at[3][in[i + 3]];
        invalid |= bits;
        *to++ = static_cast<unsigned char>(bits >> 16);
        *to++ = static_cast<unsigned char>(bits >> 8);
        *to++ = static_cast<unsigned char>(bits);
    }
    if (padding) {
        const qsizetype i = size - 4;
        const quint32 bits = at[0][in[i]] | at[1][in[i + 1]] | (padding == 1 ? at[2][in[i + 2]] : 0);
        invalid |= bits;
        *to++ = static_cast<unsigned char>(bits >> 16);
        if (padding == 1) {
            *to++ = static_cast<unsigned char>(bits >> 8);
        }
    }
    return (invalid & 0x80000000u) == 0;
}

qint64 encryptedLength(qint64 plaintextLength)
{
    const qint64 cipherLength = (plaintextLength / AesCipher::blockLength + 1) * AesCipher::blockLength;
    return qint64(fileHead.size()) + base64Length(AesCipher::ivLength) + qint64(fileMiddle.size())
        + base64Length(cipherLength) + qint64(fileTail.size());
}

void encryptTo(const QByteArray &key, QByteArrayView plaintext, const std::function<void(QByteArrayView)> &sink)
{
    const QByteArray iv = secureRandomBytes(AesCipher::ivLength);
    const auto encryption = AesCipher::startEncryption(key, iv);

    // Base64 text needs no escaping in a JSON string, so the compact object
    // is put together directly instead of through a JSON encoder. The
    // cipher text goes out in pieces of whole blocks and whole base64
    // groups, so only the last piece ends in padding.
    constexpr qsizetype piece = encryptionPiece;
    static_assert(piece % (3 * AesCipher::blockLength) == 0);
    QByteArray cipher(piece + AesCipher::blockLength, Qt::Uninitialized);
    QByteArray text(qsizetype(base64Length(cipher.size())) + fileTail.size(), Qt::Uninitialized);

    QByteArray head = fileHead.toByteArray();
    head.append(iv.toBase64(QByteArray::Base64UrlEncoding)).append(fileMiddle);
    sink(head);
    qsizetype at = 0;
    do {
        const qsizetype length = std::min(piece, plaintext.size() - at);
        const bool last = at + length == plaintext.size();
        const qsizetype cipherLength = encryption->encrypt(plaintext.sliced(at, length), last, cipher.data());
        qsizetype textLength = encodeBase64(cipher.constData(), cipherLength, text.data());
        if (last) {
            std::memcpy(text.data() + textLength, fileTail.data(), size_t(fileTail.size()));
            textLength += fileTail.size();
        }
        sink(QByteArrayView(text.constData(), textLength));
        at += length;
    } while (at < plaintext.size());
}

QByteArray encrypt(const QByteArray &key, QByteArrayView plaintext)
{
    QByteArray file;
    file.reserve(qsizetype(encryptedLength(plaintext.size())));
    encryptTo(key, plaintext, [&](QByteArrayView piece) { file.append(piece); });
    return file;
}

QByteArray decrypt(const QByteArray &key, const QByteArray &content)
{
    ReadBuffers buffers;
    decryptInto(key, content, buffers);
    return buffers.plaintext;
}

void decryptInto(const QByteArray &key, QByteArrayView content, ReadBuffers &buffers)
{
    if (!decodeCompactFile(content, buffers.iv, buffers.cipher)) {
        nlohmann::ordered_json file;
        try {
            file = nlohmann::ordered_json::parse(content.begin(), content.end());
        } catch (const nlohmann::ordered_json::exception &error) {
            throw std::runtime_error(std::string("A chat file is not valid JSON: ") + error.what());
        }
        if (!file.is_object()) {
            throw std::runtime_error("A chat file must hold a JSON object");
        }
        const auto iv = file.find("iv");
        const auto cipher = file.find("cipher");
        if (iv == file.end() || !iv->is_string() || cipher == file.end() || !cipher->is_string()) {
            throw std::runtime_error("A chat file needs the string members \"iv\" and \"cipher\"");
        }
        buffers.iv = decodeBase64Member(*iv, QByteArray::Base64UrlEncoding, "iv");
        buffers.cipher = decodeBase64Member(*cipher, QByteArray::Base64Encoding, "cipher");
    }
    AesCipher::decryptInto(key, buffers.iv, buffers.cipher, buffers.plaintext);
}

ChatPtr readChat(const QByteArray &key, QByteArrayView content, ReadBuffers &buffers)
{
    decryptInto(key, content, buffers);
    if (buffers.plaintext.isValidUtf8()) {
        return Chat::fromValidUtf8JsonText(buffers.plaintext);
    }
    // Each malformed sequence becomes U+FFFD.
    return Chat::fromValidUtf8JsonText(QString::fromUtf8(buffers.plaintext).toUtf8());
}

} // namespace ChatFile
