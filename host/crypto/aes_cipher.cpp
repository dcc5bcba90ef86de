#include "host/crypto/aes_cipher.h"

#include <openssl/evp.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

void checkParameters(const QByteArray &key, const QByteArray &iv)
{
    if (key.size() != AesCipher::keyLength) {
        throw std::runtime_error("AES key must be 32 bytes, got " + std::to_string(key.size()));
    }
    if (iv.size() != AesCipher::ivLength) {
        throw std::runtime_error("AES initialisation vector must be 16 bytes, got " + std::to_string(iv.size()));
    }
}

// AES-256-CBC from the default provider, looked up once: a lookup by name
// for every file costs more than decrypting a small one.
const EVP_CIPHER *aes256Cbc()
{
    static EVP_CIPHER *const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return fetched ? fetched : EVP_aes_256_cbc();
}

void run(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input, QByteArray &output)
{
    checkParameters(key, iv);
    // EVP takes int lengths; leave room for one block of padding.
    if (input.size() > std::numeric_limits<int>::max() - 2 * AesCipher::blockLength) {
        throw std::runtime_error("AES input is too large");
    }
    ContextPtr context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::runtime_error("Cannot create an AES cipher context");
    }
    if (EVP_CipherInit_ex(context.get(), aes256Cbc(), nullptr, bytesOf(key), bytesOf(iv), encrypting ? 1 : 0)
        != 1) {
        throw std::runtime_error("Cannot initialise AES-256-CBC");
    }
    // PKCS#7 padding is EVP's default; set it explicitly all the same.
    EVP_CIPHER_CTX_set_padding(context.get(), 1);

    output.resize(input.size() + AesCipher::blockLength);
    auto *out = reinterpret_cast<unsigned char *>(output.data());
    int written = 0;
    if (EVP_CipherUpdate(context.get(), out, &written, reinterpret_cast<const unsigned char *>(input.data()),
                         static_cast<int>(input.size()))
        != 1) {
        throw std::runtime_error(encrypting ? "AES encryption failed" : "AES decryption failed");
    }
    int finalWritten = 0;
    if (EVP_CipherFinal_ex(context.get(), out + written, &finalWritten) != 1) {
        throw std::runtime_error(encrypting ? "AES encryption failed"
                                            : "AES decryption failed: wrong key or invalid padding");
    }
    output.truncate(written + finalWritten);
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

void decryptInto(const QByteArray &key, const QByteArray &iv, QByteArrayView ciphertext, QByteArray &plaintext)
{
    if (ciphertext.isEmpty() || ciphertext.size() % blockLength != 0) {
        throw std::runtime_error("AES ciphertext is not a whole, non-zero number of 16-byte blocks");
    }
    run(false, key, iv, ciphertext, plaintext);
}

} // namespace AesCipher
