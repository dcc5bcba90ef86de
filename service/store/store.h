#pragma once

// The service's storage behind one interface, so another database can
// stand in for the embedded one: accounts, refresh tokens (hashes only),
// failed sign-in attempts and rate-limit counters. Every operation is one
// transaction: it happens whole or not at all. Times are seconds since 1970.

#include <cstdint>
#include <stdexcept>
#include <optional>
#include <string>
#include <vector>

namespace varnu::service {

struct Account
{
    std::int64_t id = 0;
    std::string email;  // lower case, the sign-in name
    std::string name;
    std::string passwordHash;
    bool administrator = false;
    bool disabled = false;
    std::string avatarKey;  // names the account's picture in its public URL
    std::int64_t createdAt = 0;
};

// What a refresh token turned into when it was presented.
struct RefreshOutcome
{
    enum class Kind {
        rotated,   // valid: it is used up and its successor is stored
        unknown,   // no such token, or expired, or its account is disabled
        reused,    // used before: its whole chain is revoked now
        revoked,   // its chain was revoked earlier
    };
    Kind kind = Kind::unknown;
    std::int64_t accountId = 0;
};

class Store
{
public:
    virtual ~Store() = default;

    // Accounts. createAccount throws AccountExists for a taken e-mail; the
    // first account made is the administrator.
    virtual Account createAccount(const std::string &email, const std::string &name, const std::string &passwordHash,
                                  const std::string &avatarKey, std::int64_t now) = 0;
    // Creates the account only while there is none (the first one, from the
    // sign-in page); none when another got there first.
    virtual std::optional<Account> createFirstAccount(const std::string &email, const std::string &name,
                                                      const std::string &passwordHash, const std::string &avatarKey,
                                                      std::int64_t now) = 0;
    virtual std::optional<Account> accountByEmail(const std::string &email) = 0;
    virtual std::optional<Account> accountById(std::int64_t id) = 0;
    virtual std::optional<Account> accountByAvatarKey(const std::string &avatarKey) = 0;
    virtual std::vector<Account> accounts() = 0;
    virtual std::int64_t accountCount() = 0;
    // Disables the account and revokes all its refresh tokens; false when
    // there is no such account.
    virtual bool disableAccount(const std::string &email) = 0;

    // Refresh tokens, by the SHA-256 hash of the token. A chain is one
    // sign-in: its first token and every successor.
    virtual void storeRefreshToken(const std::string &tokenHash, const std::string &chainId, std::int64_t accountId,
                                   std::int64_t now, std::int64_t expiresAt) = 0;
    // Uses up the token and stores its successor in the same chain. A token
    // presented again within graceSeconds of its first use (two calls of the
    // program refreshing at once) also gets a successor; later, it revokes
    // the chain.
    virtual RefreshOutcome rotateRefreshToken(const std::string &tokenHash, const std::string &successorHash,
                                              std::int64_t now, std::int64_t expiresAt, std::int64_t graceSeconds) = 0;

    // Failed sign-in attempts per key ("account:<e-mail>", "address:<ip>").
    struct Failures
    {
        int count = 0;
        std::int64_t lastAt = 0;
    };
    virtual Failures signInFailures(const std::string &key, std::int64_t now) = 0;
    virtual void recordSignInFailure(const std::string &key, std::int64_t now, std::int64_t forgetAfter) = 0;
    virtual void clearSignInFailures(const std::string &key) = 0;

    // Adds one to the counter of a key in the window that starts at
    // windowStart and returns the new count; older windows are dropped.
    virtual int countInWindow(const std::string &key, std::int64_t windowStart) = 0;
};

class AccountExists : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// The database cannot be reached right now (a server restarting, a network
// gone): the operation did not happen, and a later one may succeed. The
// service answers 503 for it.
class StoreUnavailable : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// What a presented refresh token is, as the database holds it, and what to
// do with it: one rule for every backend.
struct RefreshTokenState
{
    std::int64_t accountId = 0;
    std::int64_t expiresAt = 0;
    std::optional<std::int64_t> usedAt;
    bool chainRevoked = false;
    bool accountDisabled = false;
};

enum class RefreshAction {
    refuseUnknown,   // expired, or its account is disabled
    refuseRevoked,   // its chain was revoked earlier
    revokeChain,     // used before, outside the grace: revoke the chain
    rotate,          // store a successor (and mark it used if it was not)
};

RefreshAction refreshAction(const RefreshTokenState &token, std::int64_t now, std::int64_t graceSeconds);

} // namespace varnu::service
