#include "host/crypto/aes_cipher.h"

#include "host/crypto/crypto_backend.h"

#include <stdexcept>
#include <string>

namespace {

void checkParameters(const QByteArray &key, const QByteArray &iv)
{
    if (key.size() != AesCipher::keyLength) {
        throw std::runtime_error("AES key must be 32 bytes, got " + std::to_string(key.size()));
    }
    if (iv.size() != AesCipher::ivLength) {
        throw std::runtime_error("AES initialisation vector must be 16 bytes, got " + std::to_string(iv.size()));
    }
}

void run(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input, QByteArray &output)
{
    checkParameters(key, iv);
    CryptoBackend::aes256Cbc(encrypting, key, iv, input, output);
}

} // namespace

namespace AesCipher {

QByteArray encrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &plaintext)
{
    QByteArray ciphertext;
    run(true, key, iv, plaintext, ciphertext);
    return ciphertext;
}

QByteArray decrypt(const QByteArray &key, const QByteArray &iv, const QByteArray &ciphertext)
{
    QByteArray plaintext;
    decryptInto(key, iv, ciphertext, plaintext);
    return plaintext;
}

std::unique_ptr<CryptoBackend::Aes256CbcEncryption> startEncryption(const QByteArray &key, const QByteArray &iv)
{
    checkParameters(key, iv);
    return std::make_unique<CryptoBackend::Aes256CbcEncryption>(key, iv);
}

void decryptInto(const QByteArray &key, const QByteArray &iv, QByteArrayView ciphertext, QByteArray &plaintext)
{
    if (ciphertext.isEmpty() || ciphertext.size() % blockLength != 0) {
        throw std::runtime_error("AES ciphertext is not a whole, non-zero number of 16-byte blocks");
    }
    run(false, key, iv, ciphertext, plaintext);
}

} // namespace AesCipher
