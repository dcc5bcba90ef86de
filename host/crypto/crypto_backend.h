#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <cstddef>

// What the cipher and the random source need from the operating system's
// cryptography: OpenSSL's libcrypto on Linux, CNG (bcrypt) on Windows. The
// callers check key, vector and input lengths first; both functions throw
// std::runtime_error with a plain reason on failure.
namespace CryptoBackend {

// AES-256-CBC with PKCS#7 padding of `input` into `output` (resized to the
// result's length; its memory is reused when large enough).
void aes256Cbc(bool encrypting, const QByteArray &key, const QByteArray &iv, QByteArrayView input,
               QByteArray &output);

// Fills `count` bytes from the system's cryptographically secure generator.
void randomBytes(unsigned char *out, std::size_t count);

} // namespace CryptoBackend
