#include "host/crypto/secure_random.h"

#include <openssl/rand.h>

#include <stdexcept>

QByteArray secureRandomBytes(int count)
{
    if (count < 0) {
        throw std::invalid_argument("secureRandomBytes: negative count");
    }
    QByteArray bytes(count, '\0');
    if (count > 0 && RAND_bytes(reinterpret_cast<unsigned char *>(bytes.data()), count) != 1) {
        throw std::runtime_error("The secure random generator failed");
    }
    return bytes;
}

QString randomUuidV4()
{
    QByteArray bytes = secureRandomBytes(16);
    bytes[6] = static_cast<char>((static_cast<unsigned char>(bytes[6]) & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<char>((static_cast<unsigned char>(bytes[8]) & 0x3F) | 0x80); // RFC 4122 variant
    const QByteArray hex = bytes.toHex();
    return QString::fromLatin1(hex.mid(0, 8) + '-' + hex.mid(8, 4) + '-' + hex.mid(12, 4) + '-' + hex.mid(16, 4)
                               + '-' + hex.mid(20, 12));
}
