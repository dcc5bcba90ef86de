#include "service/core/crypto.h"

#include "service/core/codec.h"

#include <sodium.h>

#include <stdexcept>

namespace varnu::service {

void initCrypto()
{
    if (sodium_init() < 0) {
        throw std::runtime_error("libsodium could not be initialised");
    }
}

std::string randomBytes(std::size_t count)
{
    initCrypto();
    std::string bytes(count, '\0');
    randombytes_buf(bytes.data(), bytes.size());
    return bytes;
}

std::string randomToken(std::size_t count)
{
    return base64UrlEncode(randomBytes(count));
}

std::string sha256(std::string_view bytes)
{
    std::string digest(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256(reinterpret_cast<unsigned char *>(digest.data()), reinterpret_cast<const unsigned char *>(bytes.data()),
                       bytes.size());
    return digest;
}

std::string hmacSha256(std::string_view key, std::string_view message)
{
    if (key.size() != crypto_auth_hmacsha256_KEYBYTES) {
        throw std::invalid_argument("an HMAC-SHA256 key has 32 bytes");
    }
    std::string mac(crypto_auth_hmacsha256_BYTES, '\0');
    crypto_auth_hmacsha256(reinterpret_cast<unsigned char *>(mac.data()), reinterpret_cast<const unsigned char *>(message.data()),
                           message.size(), reinterpret_cast<const unsigned char *>(key.data()));
    return mac;
}

bool equalInConstantTime(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PasswordCost PasswordCost::interactive()
{
    return {crypto_pwhash_OPSLIMIT_INTERACTIVE, crypto_pwhash_MEMLIMIT_INTERACTIVE};
}

PasswordCost PasswordCost::minimal()
{
    return {crypto_pwhash_OPSLIMIT_MIN, crypto_pwhash_MEMLIMIT_MIN};
}

std::string hashPassword(std::string_view password, PasswordCost cost)
{
    initCrypto();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), cost.operations, cost.memoryBytes,
                              crypto_pwhash_ALG_ARGON2ID13) != 0) {
        throw std::runtime_error("the password could not be hashed (out of memory)");
    }
    return std::string(out);
}

bool verifyPassword(std::string_view password, const std::string &hash)
{
    initCrypto();
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

} // namespace varnu::service
