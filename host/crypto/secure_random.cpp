#include "host/crypto/secure_random.h"

#include "host/crypto/crypto_backend.h"

#include <cstddef>
#include <cstring>
#include <stdexcept>

QByteArray secureRandomBytes(int count)
{
    if (count < 0) {
        throw std::invalid_argument("secureRandomBytes: negative count");
    }
    QByteArray bytes(count, '\0');
    CryptoBackend::randomBytes(reinterpret_cast<unsigned char *>(bytes.data()), static_cast<std::size_t>(count));
    return bytes;
}

QString randomUuidV4()
{
    // Identifiers are made by the ten thousand when conversations load, and
    // one call of the generator costs far more than the rest of making an
    // identifier (OpenSSL checks the process on every call). So the bytes
    // come from the same generator in blocks. They serve identifiers only,
    // never keys or initialisation vectors, which are drawn fresh.
    static thread_local unsigned char pool[4096];
    static thread_local std::size_t used = sizeof pool;
    if (used + 16 > sizeof pool) {
        CryptoBackend::randomBytes(pool, sizeof pool);
        used = 0;
    }
    unsigned char bytes[16];
    std::memcpy(bytes, pool + used, sizeof bytes);
    std::memset(pool + used, 0, sizeof bytes);
    used += sizeof bytes;

    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char16_t hex[] = u"0123456789abcdef";
    char16_t text[36];
    int out = 0;
    for (int i = 0; i < 16; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) {
            text[out++] = u'-';
        }
        text[out++] = hex[bytes[i] >> 4];
        text[out++] = hex[bytes[i] & 0x0F];
    }
    return QString(reinterpret_cast<const QChar *>(text), 36);
}
