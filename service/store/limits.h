#pragma once

// Limits kept in the store, so they hold across restarts and, with a shared
// database, across instances: the rate limit on AI calls per account and
// the slow-down of failed sign-ins per account and per address.

#include "service/store/store.h"

#include <cstdint>
#include <string>

namespace varnu::service {

// At most `perMinute` AI calls per account in each minute of the clock
// (0: no limit).
class RateLimiter
{
public:
    RateLimiter(Store &store, int perMinute) : _store(store), _perMinute(perMinute) {}

    struct Decision
    {
        bool allowed = true;
        int retryAfterSeconds = 0;
    };
    Decision admit(std::int64_t accountId, std::int64_t now);
    int perMinute() const { return _perMinute; }

private:
    Store &_store;
    int _perMinute;
};

// Failed sign-ins slow down further tries: after kFreeFailures failures for
// one e-mail address (whether it has an account or not) or from one network
// address, each further try must wait 2^(failures - kFreeFailures) seconds
// after the last failure, at most kLongestWait; the count is forgotten
// kForgetAfter seconds after the last failure and, for the e-mail address,
// by a correct password.
class SignInThrottle
{
public:
    static constexpr int kFreeFailures = 5;
    static constexpr std::int64_t kLongestWait = 15 * 60;
    static constexpr std::int64_t kForgetAfter = 24 * 60 * 60;

    explicit SignInThrottle(Store &store) : _store(store) {}

    // Seconds to wait before a try for this e-mail from this address is
    // accepted; 0 when it may go ahead.
    std::int64_t waitBeforeTry(const std::string &email, const std::string &address, std::int64_t now);
    void recordFailure(const std::string &email, const std::string &address, std::int64_t now);
    void recordSuccess(const std::string &email);

    static std::int64_t waitAfter(int failures);

private:
    Store &_store;
};

} // namespace varnu::service
