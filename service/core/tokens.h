#pragma once

// Signed tokens: a compact header.payload.signature form (base64url JSON,
// HMAC-SHA256), used for the id token the program sends with every call and
// for the sign-in page's form tokens. Each kind is signed with a key of its
// own, derived from the service's signing key, and names its kind in the
// header, so one kind never passes for another.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace varnu::service {

enum class TokenProblem { none, missing, malformed, forged, expired, wrongBinding };

// Text for a 401 or a refused form ("The id token has expired.").
std::string describeIdTokenProblem(TokenProblem problem);

class TokenSigner
{
public:
    // masterKey: the service's 32-byte signing key.
    explicit TokenSigner(std::string_view masterKey);
    // Several 32-byte keys, for a rotation: the first signs, and a token
    // signed with any of them is accepted.
    explicit TokenSigner(const std::vector<std::string> &masterKeys);

    std::string sign(std::string_view kind, const nlohmann::ordered_json &claims) const;
    // The claims when the token is of this kind and its signature holds;
    // none otherwise, with the reason in problem.
    std::optional<nlohmann::ordered_json> verify(std::string_view kind, std::string_view token, TokenProblem &problem) const;

private:
    static std::string _keyFor(const std::string &master, std::string_view kind);
    std::vector<std::string> _masters;
};

struct IdClaims
{
    std::int64_t accountId = 0;
    std::string email;
    std::int64_t issuedAt = 0;   // seconds since 1970
    std::int64_t expiresAt = 0;
};

std::string issueIdToken(const TokenSigner &signer, const IdClaims &claims);
// The claims of a valid, unexpired id token at the time now.
std::optional<IdClaims> checkIdToken(const TokenSigner &signer, std::string_view token, std::int64_t now,
                                     TokenProblem &problem);
// The token of an "Authorization: Bearer <token>" header, or empty.
std::string_view bearerToken(std::string_view authorization);

// A token of the sign-in page's forms. The nonce is also in a
// SameSite=Strict cookie of the browser the form was sent to, so another
// site cannot post the form (no cookie) and a token copied elsewhere does
// not work (other cookie). It names the loopback port it was made for and
// the account it vouches for (0 before the password was checked).
struct FormClaims
{
    std::string purpose;  // "signin", "register" or "consent"
    std::string nonce;
    int port = 0;
    std::int64_t accountId = 0;
    std::int64_t expiresAt = 0;
};

std::string issueFormToken(const TokenSigner &signer, const FormClaims &claims);
// The claims when the token is valid, unexpired, for this purpose and
// port, and its nonce equals the browser's cookie.
std::optional<FormClaims> checkFormToken(const TokenSigner &signer, std::string_view token, std::string_view purpose,
                                         std::string_view cookieNonce, int port, std::int64_t now, TokenProblem &problem);

} // namespace varnu::service
