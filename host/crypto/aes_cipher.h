#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "host/crypto/crypto_backend.h"

#include <memory>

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

// Encryption of a plaintext given in pieces, as encrypt does for a whole
// one (see CryptoBackend::Aes256CbcEncryption for the pieces' rules).
std::unique_ptr<CryptoBackend::Aes256CbcEncryption> startEncryption(const QByteArray &key, const QByteArray &iv);

} // namespace AesCipher
