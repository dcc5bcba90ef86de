#pragma once

#include <filesystem>
#include <string>

namespace varnu::tls {

// The TLS identity of a local service host: a private certificate authority
// and a server certificate for 127.0.0.1 and localhost signed by it. Both are
// created in the state folder on the first start (ca.pem, ca.key,
// server.pem, server.key) and reused afterwards, so a client that trusts the
// CA once keeps trusting later runs. Private keys are written owner-only.
struct ServerIdentity
{
    std::filesystem::path caCertificatePath;
    std::filesystem::path serverCertificatePath;
    std::filesystem::path serverKeyPath;
    std::string caCertificatePem;
    std::string serverCertificatePem;
    std::string serverKeyPem;
};

// Loads the identity from the folder, making whatever is missing, expired,
// not signed by the folder's CA, or signed in a form some TLS clients refuse
// (see hasFullLengthSignature). Throws std::runtime_error on failure.
ServerIdentity loadOrCreateServerIdentity(const std::filesystem::path &stateFolder);

// Whether the PEM certificate is signed by the issuer's key and, for an
// ECDSA signature, both of its numbers r and s have the full length of the
// curve (32 bytes for P-256). Windows' certificate check under Wine joins r
// and s without padding them, so a shorter number (about 2 signatures in
// 256) makes it refuse the certificate. Other signatures (RSA) count as full
// length.
bool hasFullLengthSignature(const std::string &certificatePem, const std::string &issuerCertificatePem);

} // namespace varnu::tls
