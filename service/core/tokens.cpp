#include "service/core/tokens.h"

#include "service/core/codec.h"
#include "service/core/crypto.h"

#include <stdexcept>

namespace varnu::service {

using json = nlohmann::ordered_json;

namespace {

std::string compact(const json &value)
{
    return value.dump(-1, ' ', false, json::error_handler_t::strict);
}

} // namespace

std::string describeIdTokenProblem(TokenProblem problem)
{
    switch (problem) {
    case TokenProblem::missing: return "The request carries no id token (Authorization: Bearer ...).";
    case TokenProblem::malformed: return "The id token is malformed.";
    case TokenProblem::forged: return "The id token's signature is not valid.";
    case TokenProblem::expired: return "The id token has expired.";
    case TokenProblem::wrongBinding: return "The id token is not valid here.";
    case TokenProblem::none: break;
    }
    return "The id token is not valid.";
}

TokenSigner::TokenSigner(std::string_view masterKey) : TokenSigner(std::vector<std::string>{std::string(masterKey)})
{
}

TokenSigner::TokenSigner(const std::vector<std::string> &masterKeys) : _masters(masterKeys)
{
    if (_masters.empty()) {
        throw std::invalid_argument("a signing key is needed");
    }
    for (const std::string &key : _masters) {
        if (key.size() != 32) {
            throw std::invalid_argument("the signing key has 32 bytes");
        }
    }
}

std::string TokenSigner::_keyFor(const std::string &master, std::string_view kind)
{
    return hmacSha256(master, "varnu-service token key: " + std::string(kind));
}

std::string TokenSigner::sign(std::string_view kind, const json &claims) const
{
    const json header = {{"alg", "HS256"}, {"typ", std::string(kind)}};
    const std::string signedPart = base64UrlEncode(compact(header)) + "." + base64UrlEncode(compact(claims));
    return signedPart + "." + base64UrlEncode(hmacSha256(_keyFor(_masters.front(), kind), signedPart));
}

std::optional<json> TokenSigner::verify(std::string_view kind, std::string_view token, TokenProblem &problem) const
{
    problem = TokenProblem::malformed;
    if (token.empty()) {
        problem = TokenProblem::missing;
        return std::nullopt;
    }
    if (token.size() > 4096) {
        return std::nullopt;
    }
    const auto firstDot = token.find('.');
    const auto lastDot = token.rfind('.');
    if (firstDot == std::string_view::npos || firstDot == lastDot) {
        return std::nullopt;
    }
    const std::string_view signedPart = token.substr(0, lastDot);
    const auto signature = base64UrlDecode(token.substr(lastDot + 1));
    const auto headerText = base64UrlDecode(token.substr(0, firstDot));
    const auto payloadText = base64UrlDecode(token.substr(firstDot + 1, lastDot - firstDot - 1));
    if (!signature || signature->empty() || !headerText || !payloadText) {
        return std::nullopt;
    }
    bool signedHere = false;
    for (const std::string &master : _masters) {
        signedHere = signedHere || equalInConstantTime(*signature, hmacSha256(_keyFor(master, kind), signedPart));
    }
    if (!signedHere) {
        problem = TokenProblem::forged;
        return std::nullopt;
    }
    try {
        const json header = json::parse(*headerText);
        json payload = json::parse(*payloadText);
        if (!header.is_object() || header.value("alg", "") != "HS256" || header.value("typ", "") != kind ||
            !payload.is_object()) {
            return std::nullopt;
        }
        problem = TokenProblem::none;
        return payload;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string issueIdToken(const TokenSigner &signer, const IdClaims &claims)
{
    // "jti" makes every token unique, even two made in the same second.
    return signer.sign("JWT", json{{"sub", std::to_string(claims.accountId)},
                                   {"email", claims.email},
                                   {"iat", claims.issuedAt},
                                   {"exp", claims.expiresAt},
                                   {"jti", randomToken(12)}});
}

std::optional<IdClaims> checkIdToken(const TokenSigner &signer, std::string_view token, std::int64_t now,
                                     TokenProblem &problem)
{
    const auto payload = signer.verify("JWT", token, problem);
    if (!payload) {
        return std::nullopt;
    }
    problem = TokenProblem::malformed;
    try {
        IdClaims claims;
        const std::string subject = payload->at("sub").get<std::string>();
        std::size_t used = 0;
        claims.accountId = std::stoll(subject, &used);
        claims.email = payload->at("email").get<std::string>();
        claims.issuedAt = payload->at("iat").get<std::int64_t>();
        claims.expiresAt = payload->at("exp").get<std::int64_t>();
        if (used != subject.size() || claims.accountId <= 0) {
            return std::nullopt;
        }
        if (claims.expiresAt <= now) {
            problem = TokenProblem::expired;
            return std::nullopt;
        }
        problem = TokenProblem::none;
        return claims;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

std::string_view bearerToken(std::string_view authorization)
{
    constexpr std::string_view prefix = "Bearer ";
    if (authorization.size() <= prefix.size() || authorization.substr(0, prefix.size()) != prefix) {
        return {};
    }
    return authorization.substr(prefix.size());
}

std::string issueFormToken(const TokenSigner &signer, const FormClaims &claims)
{
    return signer.sign("varnu-form", json{{"purpose", claims.purpose},
                                          {"nonce", claims.nonce},
                                          {"port", claims.port},
                                          {"account", claims.accountId},
                                          {"exp", claims.expiresAt}});
}

std::optional<FormClaims> checkFormToken(const TokenSigner &signer, std::string_view token, std::string_view purpose,
                                         std::string_view cookieNonce, int port, std::int64_t now, TokenProblem &problem)
{
    const auto payload = signer.verify("varnu-form", token, problem);
    if (!payload) {
        return std::nullopt;
    }
    problem = TokenProblem::malformed;
    try {
        FormClaims claims;
        claims.purpose = payload->at("purpose").get<std::string>();
        claims.nonce = payload->at("nonce").get<std::string>();
        claims.port = payload->at("port").get<int>();
        claims.accountId = payload->at("account").get<std::int64_t>();
        claims.expiresAt = payload->at("exp").get<std::int64_t>();
        if (claims.expiresAt <= now) {
            problem = TokenProblem::expired;
            return std::nullopt;
        }
        if (claims.purpose != purpose || claims.port != port || cookieNonce.empty() ||
            !equalInConstantTime(claims.nonce, cookieNonce)) {
            problem = TokenProblem::wrongBinding;
            return std::nullopt;
        }
        problem = TokenProblem::none;
        return claims;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

} // namespace varnu::service
