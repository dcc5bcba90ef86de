#include "app/models/chat_file.h"

#include "host/crypto/aes_cipher.h"
#include "host/crypto/secure_random.h"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>

namespace {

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
    static constexpr QByteArrayView head("{\"iv\":\"");
    static constexpr QByteArrayView middle("\",\"cipher\":\"");
    static constexpr QByteArrayView tail("\"}");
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
    quint32 invalid = 0;
    for (qsizetype i = 0; i < whole; i += 4) {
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

QByteArray encrypt(const QByteArray &key, const QByteArray &plaintext)
{
    const QByteArray iv = secureRandomBytes(AesCipher::ivLength);
    const QByteArray cipher = AesCipher::encrypt(key, iv, plaintext);

    // Base64 text needs no escaping in a JSON string, so the compact object
    // is put together directly instead of through a JSON encoder.
    const QByteArray ivText = iv.toBase64(QByteArray::Base64UrlEncoding);
    const QByteArray cipherText = cipher.toBase64();
    QByteArray file;
    file.reserve(ivText.size() + cipherText.size() + 24);
    file.append("{\"iv\":\"").append(ivText).append("\",\"cipher\":\"").append(cipherText).append("\"}");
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
