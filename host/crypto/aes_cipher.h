#pragma once

#include <QByteArray>
#include <QByteArrayView>

// AES-256 in CBC mode with PKCS#7 padding, through the system's cryptography
// (OpenSSL's EVP interface on Linux, CNG on Windows).
// The key is 32 bytes, the initialisation vector 16. Both functions throw
// std::runtime_error with a plain reason on any failure (a wrong key or IV
// length, a ciphertext that is not whole blocks, a padding that is not valid).
namespace AesCipher {

constexpr int keyLength = 32;
constexpr int ivLength = 16;
constexpr int blockLength = 16;

QByteArray encrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &plaintext);
QByteArray decrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &ciphertext);
// As decrypt, into `plaintext`, whose memory is reused when it is large
// enough (for reading many files in a row).
void decryptInto(const QByteArray &key, const QByteArray &iv, QByteArrayView ciphertext, QByteArray &plaintext);

} // namespace AesCipher
