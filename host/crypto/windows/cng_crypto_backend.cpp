#include "host/crypto/crypto_backend.h"

#include "host/crypto/aes_cipher.h"

#include <windows.h>
#include <bcrypt.h>

#include <limits>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

bool succeeded(NTSTATUS status)
{
    return status >= 0;
}

std::string statusText(NTSTATUS status)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(status));
    return text;
}

// The AES provider in CBC mode, opened once for the process (handles of
// the system's primitive providers may be shared between threads).
BCRYPT_ALG_HANDLE aesCbcProvider()
{
    static const BCRYPT_ALG_HANDLE provider = [] {
        BCRYPT_ALG_HANDLE handle = nullptr;
        if (!succeeded(BCryptOpenAlgorithmProvider(&handle, BCRYPT_AES_ALGORITHM, nullptr, 0))) {
            return BCRYPT_ALG_HANDLE{};
        }
        auto *mode = const_cast<wchar_t *>(BCRYPT_CHAIN_MODE_CBC);
        if (!succeeded(BCryptSetProperty(handle, BCRYPT_CHAINING_MODE, reinterpret_cast<PUCHAR>(mode),
                                         static_cast<ULONG>((wcslen(mode) + 1) * sizeof(wchar_t)), 0))) {
            BCryptCloseAlgorithmProvider(handle, 0);
            return BCRYPT_ALG_HANDLE{};
        }
        return handle;
    }();
    if (!provider) {
        throw std::runtime_error("Cannot initialise AES-256-CBC");
    }
    return provider;
}

class KeyHandle
{
public:
    explicit KeyHandle(const QByteArray &key)
    {
        const NTSTATUS status = BCryptGenerateSymmetricKey(
            aesCbcProvider(), &_handle, nullptr, 0,
            reinterpret_cast<PUCHAR>(const_cast<char *>(key.constData())), static_cast<ULONG>(key.size()), 0);
        if (!succeeded(status)) {
            throw std::runtime_error("Cannot create an AES key: status " + statusText(status));
        }
    }
    KeyHandle(const KeyHandle &) = delete;
    KeyHandle &operator=(const KeyHandle &) = delete;
    ~KeyHandle() { BCryptDestroyKey(_handle); }
    BCRYPT_KEY_HANDLE get() const { return _handle; }

private:
    BCRYPT_KEY_HANDLE _handle = nullptr;
};

} // namespace

namespace CryptoBackend {

struct Aes256CbcEncryption::State
{
    explicit State(const QByteArray &key, const QByteArray &iv) : handle(key), vector(iv) { vector.detach(); }
    KeyHandle handle;
    // CNG carries the chain from one call to the next in the vector, which
    // it updates in place.
    QByteArray vector;
};

Aes256CbcEncryption::Aes256CbcEncryption(const QByteArray &key, const QByteArray &iv)
    : _state(std::make_unique<State>(key, iv))
{
}

Aes256CbcEncryption::~Aes256CbcEncryption() = default;

qsizetype Aes256CbcEncryption::encrypt(QByteArrayView piece, bool last, char *out)
{
    if (piece.size() > std::numeric_limits<ULONG>::max() - 2 * AesCipher::blockLength) {
        throw std::runtime_error("AES input is too large");
    }
    ULONG written = 0;
    const auto inLength = static_cast<ULONG>(piece.size());
    const NTSTATUS status =
        BCryptEncrypt(_state->handle.get(), reinterpret_cast<PUCHAR>(const_cast<char *>(piece.data())), inLength,
                      nullptr, reinterpret_cast<PUCHAR>(_state->vector.data()),
                      static_cast<ULONG>(_state->vector.size()), reinterpret_cast<PUCHAR>(out),
                      inLength + (last ? AesCipher::blockLength : 0), &written, last ? BCRYPT_BLOCK_PADDING : 0);
    if (!succeeded(status)) {
        throw std::runtime_error("AES encryption failed");
    }
    return static_cast<qsizetype>(written);
}

void aes256Cbc(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input,
               QByteArray &output)
{
    if (input.size() > std::numeric_limits<ULONG>::max() - 2 * AesCipher::blockLength) {
        throw std::runtime_error("AES input is too large");
    }
    KeyHandle handle(key);
    // CNG updates the vector in place: give it a copy.
    QByteArray vector = iv;
    output.resize(input.size() + AesCipher::blockLength);
    ULONG written = 0;
    auto *in = reinterpret_cast<PUCHAR>(const_cast<char *>(input.data()));
    auto *out = reinterpret_cast<PUCHAR>(output.data());
    const auto inLength = static_cast<ULONG>(input.size());
    const auto outLength = static_cast<ULONG>(output.size());
    auto *vectorBytes = reinterpret_cast<PUCHAR>(vector.data());
    const auto vectorLength = static_cast<ULONG>(vector.size());
    const NTSTATUS status =
        encrypting ? BCryptEncrypt(handle.get(), in, inLength, nullptr, vectorBytes, vectorLength, out, outLength,
                                   &written, BCRYPT_BLOCK_PADDING)
                   : BCryptDecrypt(handle.get(), in, inLength, nullptr, vectorBytes, vectorLength, out, outLength,
                                   &written, BCRYPT_BLOCK_PADDING);
    if (!succeeded(status)) {
        throw std::runtime_error(encrypting ? "AES encryption failed"
                                            : "AES decryption failed: wrong key or invalid padding");
    }
    output.truncate(static_cast<qsizetype>(written));
}

void randomBytes(unsigned char *out, std::size_t count)
{
    while (count > 0) {
        const auto chunk = static_cast<ULONG>(std::min<std::size_t>(count, std::numeric_limits<ULONG>::max()));
        if (!succeeded(BCryptGenRandom(nullptr, out, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
            throw std::runtime_error("The secure random generator failed");
        }
        out += chunk;
        count -= chunk;
    }
}

} // namespace CryptoBackend
