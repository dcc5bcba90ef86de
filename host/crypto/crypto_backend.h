#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>
#include <memory>

// What the cipher and the random source need from the operating system's
// cryptography: OpenSSL's libcrypto on Linux, CNG (bcrypt) on Windows. The
// callers check key, vector and input lengths first; both functions throw
// std::runtime_error with a plain reason on failure.
namespace CryptoBackend {

// AES-256-CBC with PKCS#7 padding of `input` into `output` (resized to the
// result's length; its memory is reused when large enough).
void aes256Cbc(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input,
               QByteArray &output);

// AES-256-CBC encryption with PKCS#7 padding of a plaintext given in
// pieces, so that neither it nor its cipher text needs to be whole in
// memory. Every piece but the last is a whole number of blocks and gives as
// many bytes of cipher text; the last one, of any length, gives its blocks
// plus the padding (up to one block more). Pieces go out into `out`, which
// has room for that.
class Aes256CbcEncryption
{
public:
    Aes256CbcEncryption(const QByteArray &key, const QByteArray &iv);
    ~Aes256CbcEncryption();
    Aes256CbcEncryption(const Aes256CbcEncryption &) = delete;
    Aes256CbcEncryption &operator=(const Aes256CbcEncryption &) = delete;

    // The bytes written to `out`.
    qsizetype encrypt(QByteArrayView piece, bool last, char *out);

private:
    struct State;
    std::unique_ptr<State> _state;
};

// Fills `count` bytes from the system's cryptographically secure generator.
void randomBytes(unsigned char *out, std::size_t count);

} // namespace CryptoBackend
