#pragma once

// The service's cryptography, all from libsodium: random bytes, SHA-256,
// HMAC-SHA256 and Argon2id password hashes.

#include <cstdint>
#include <string>
#include <string_view>

namespace varnu::service {

// Initialises libsodium; throws when it cannot. Safe to call repeatedly.
void initCrypto();

std::string randomBytes(std::size_t count);
// A random token: count random bytes in URL-safe base64.
std::string randomToken(std::size_t count = 32);
std::string sha256(std::string_view bytes);
// key: 32 bytes.
std::string hmacSha256(std::string_view key, std::string_view message);
// Compares in time independent of where the texts differ.
bool equalInConstantTime(std::string_view a, std::string_view b);

// The cost of an Argon2id hash: libsodium's interactive limits by default.
struct PasswordCost
{
    unsigned long long operations;
    std::size_t memoryBytes;

    static PasswordCost interactive();
    // The least libsodium allows: for tests only.
    static PasswordCost minimal();
};

// An Argon2id hash in libsodium's text form ("$argon2id$v=19$m=...").
std::string hashPassword(std::string_view password, PasswordCost cost);
// Whether the password matches a hash made by hashPassword.
bool verifyPassword(std::string_view password, const std::string &hash);

} // namespace varnu::service
