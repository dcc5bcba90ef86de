#include "service/store/store.h"

namespace varnu::service {

RefreshAction refreshAction(const RefreshTokenState &token, std::int64_t now, std::int64_t graceSeconds)
{
    if (token.chainRevoked) {
        return RefreshAction::refuseRevoked;
    }
    if (token.accountDisabled || token.expiresAt <= now) {
        return RefreshAction::refuseUnknown;
    }
    if (!token.usedAt) {
        return RefreshAction::rotate;
    }
    // Two calls of the program refreshing at once present the same token
    // within moments; later, someone holds a token that was replaced, and
    // whoever it is, this sign-in can no longer be trusted.
    const bool withinGrace = graceSeconds > 0 && now - *token.usedAt < graceSeconds;
    return withinGrace ? RefreshAction::rotate : RefreshAction::revokeChain;
}

} // namespace varnu::service
