#include "service/store/limits.h"

#include <algorithm>

namespace varnu::service {

RateLimiter::Decision RateLimiter::admit(std::int64_t accountId, std::int64_t now)
{
    if (_perMinute <= 0) {
        return {};
    }
    const std::int64_t windowStart = now - now % 60;
    const int count = _store.countInWindow("ai:" + std::to_string(accountId), windowStart);
    if (count <= _perMinute) {
        return {};
    }
    return Decision{false, static_cast<int>(std::max<std::int64_t>(1, windowStart + 60 - now))};
}

std::int64_t SignInThrottle::waitAfter(int failures)
{
    if (failures < kFreeFailures) {
        return 0;
    }
    const int doublings = failures - kFreeFailures;
    return doublings >= 20 ? kLongestWait : std::min<std::int64_t>(kLongestWait, std::int64_t(1) << doublings);
}

std::int64_t SignInThrottle::waitBeforeTry(const std::string &email, const std::string &address, std::int64_t now)
{
    std::int64_t wait = 0;
    for (const std::string &key : {"account:" + email, "address:" + address}) {
        const Store::Failures failures = _store.signInFailures(key, now);
        if (failures.count > 0) {
            wait = std::max(wait, failures.lastAt + waitAfter(failures.count) - now);
        }
    }
    return std::max<std::int64_t>(0, wait);
}

void SignInThrottle::recordFailure(const std::string &email, const std::string &address, std::int64_t now)
{
    _store.recordSignInFailure("account:" + email, now, kForgetAfter);
    _store.recordSignInFailure("address:" + address, now, kForgetAfter);
}

void SignInThrottle::recordSuccess(const std::string &email)
{
    _store.clearSignInFailures("account:" + email);
}

} // namespace varnu::service
