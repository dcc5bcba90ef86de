#include "host/crypto/crypto_backend.h"

#include "host/crypto/aes_cipher.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <limits>
#include <memory>
#include <stdexcept>

namespace {

using ContextPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

const unsigned char *bytesOf(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

// AES-256-CBC from the default provider, looked up once: a lookup by name
// for every file costs more than decrypting a small one.
const EVP_CIPHER *aes256CbcCipher()
{
    static EVP_CIPHER *const fetched = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    return fetched ? fetched : EVP_aes_256_cbc();
}

// A cipher context set up for AES-256-CBC with PKCS#7 padding.
ContextPtr newContext(bool encrypting, const QByteArray &key, const QByteArray &iv)
{
    ContextPtr context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context) {
        throw std::runtime_error("Cannot create an AES cipher context");
    }
    if (EVP_CipherInit_ex(context.get(), aes256CbcCipher(), nullptr, bytesOf(key), bytesOf(iv), encrypting ? 1 : 0)
        != 1) {
        throw std::runtime_error("Cannot initialise AES-256-CBC");
    }
    // PKCS#7 padding is EVP's default; set it explicitly all the same.
    EVP_CIPHER_CTX_set_padding(context.get(), 1);
    return context;
}

} // namespace

namespace CryptoBackend {

struct Aes256CbcEncryption::State
{
    ContextPtr context;
};

Aes256CbcEncryption::Aes256CbcEncryption(const QByteArray &key, const QByteArray &iv)
    : _state(new State{newContext(true, key, iv)})
{
}

Aes256CbcEncryption::~Aes256CbcEncryption() = default;

qsizetype Aes256CbcEncryption::encrypt(QByteArrayView piece, bool last, char *out)
{
    if (piece.size() > std::numeric_limits<int>::max() - 2 * AesCipher::blockLength) {
        throw std::runtime_error("AES input is too large");
    }
    auto *to = reinterpret_cast<unsigned char *>(out);
    int written = 0;
    if (EVP_CipherUpdate(_state->context.get(), to, &written, reinterpret_cast<const unsigned char *>(piece.data()),
                         static_cast<int>(piece.size()))
        != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    int finalWritten = 0;
    if (last && EVP_CipherFinal_ex(_state->context.get(), to + written, &finalWritten) != 1) {
        throw std::runtime_error("AES encryption failed");
    }
    return written + finalWritten;
}

void aes256Cbc(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input,
               QByteArray &output)
{
    // EVP takes int lengths; leave room for one block of padding.
    if (input.size() > std::numeric_limits<int>::max() - 2 * AesCipher::blockLength) {
        throw std::runtime_error("AES input is too large");
    }
    ContextPtr context = newContext(encrypting, key, iv);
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

void randomBytes(unsigned char *out, std::size_t count)
{
    while (count > 0) {
        const int chunk = static_cast<int>(std::min<std::size_t>(count, std::numeric_limits<int>::max()));
        if (RAND_bytes(out, chunk) != 1) {
            throw std::runtime_error("The secure random generator failed");
        }
        out += chunk;
        count -= static_cast<std::size_t>(chunk);
    }
}

} // namespace CryptoBackend
