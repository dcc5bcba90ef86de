#include "service/tls/certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace varnu::tls {

namespace {

struct Deleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
    void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter>;
using CertPtr = std::unique_ptr<X509, Deleter>;
using BioPtr = std::unique_ptr<BIO, Deleter>;

constexpr long kDay = 24L * 60 * 60;

[[noreturn]] void fail(const std::string &what)
{
    std::string detail;
    if (const unsigned long code = ERR_get_error()) {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof buffer);
        detail = std::string(": ") + buffer;
    }
    ERR_clear_error();
    throw std::runtime_error(what + detail);
}

void check(int result, const char *what)
{
    if (result <= 0) {
        fail(what);
    }
}

// Whether the certificate's signature, made by `signer` (a private or public
// key), has an ECDSA r and s of the curve's full byte length; RSA and other
// signatures have no such numbers and count as full length.
bool fullLengthSignature(X509 *cert, EVP_PKEY *signer)
{
    if (EVP_PKEY_get_base_id(signer) != EVP_PKEY_EC) {
        return true;
    }
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, cert);
    if (!signature) {
        return false;
    }
    const unsigned char *der = signature->data;
    std::unique_ptr<ECDSA_SIG, Deleter> parsed(d2i_ECDSA_SIG(nullptr, &der, signature->length));
    ERR_clear_error();
    if (!parsed) {
        return false;
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    const int length = (EVP_PKEY_get_bits(signer) + 7) / 8;
    return BN_num_bytes(r) == length && BN_num_bytes(s) == length;
}

// Signs with SHA-256, again until an ECDSA signature's r and s are both at
// the curve's full length; each signing draws a fresh random nonce, so a
// short number (about 1 in 128) comes up only rarely twice.
void signFullLength(X509 *cert, EVP_PKEY *signer)
{
    for (int attempt = 0; attempt < 64; ++attempt) {
        check(X509_sign(cert, signer, EVP_sha256()), "X509_sign");
        if (fullLengthSignature(cert, signer)) {
            return;
        }
    }
    fail("could not make a full-length signature");
}

KeyPtr newKey()
{
    KeyPtr key(EVP_EC_gen("P-256"));
    if (!key) {
        fail("could not generate a key");
    }
    return key;
}

void addExtension(X509 *cert, X509V3_CTX *ctx, int nid, const char *value)
{
    std::unique_ptr<X509_EXTENSION, Deleter> ext(X509V3_EXT_conf_nid(nullptr, ctx, nid, value));
    if (!ext) {
        fail(std::string("could not make the extension ") + value);
    }
    check(X509_add_ext(cert, ext.get(), -1), "could not add an extension");
}

void setNameAndSerial(X509 *cert, const char *commonName, long validDays)
{
    check(X509_set_version(cert, 2), "X509_set_version");
    std::unique_ptr<BIGNUM, Deleter> serial(BN_new());
    check(BN_rand(serial.get(), 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "BN_rand");
    if (!BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert))) {
        fail("BN_to_ASN1_INTEGER");
    }
    X509_gmtime_adj(X509_getm_notBefore(cert), -kDay);
    X509_gmtime_adj(X509_getm_notAfter(cert), validDays * kDay);
    X509_NAME *name = X509_get_subject_name(cert);
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Varnu local service"),
                                     -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                     -1, 0),
          "X509_NAME_add_entry_by_txt");
}

CertPtr makeCaCertificate(EVP_PKEY *caKey)
{
    CertPtr cert(X509_new());
    setNameAndSerial(cert.get(), "Varnu local CA", 3650);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "X509_set_issuer_name");
    check(X509_set_pubkey(cert.get(), caKey), "X509_set_pubkey");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    signFullLength(cert.get(), caKey);
    return cert;
}

CertPtr makeServerCertificate(EVP_PKEY *serverKey, X509 *caCert, EVP_PKEY *caKey)
{
    CertPtr cert(X509_new());
    setNameAndSerial(cert.get(), "127.0.0.1", 397);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(caCert)), "X509_set_issuer_name");
    check(X509_set_pubkey(cert.get(), serverKey), "X509_set_pubkey");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, caCert, cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:FALSE");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature,keyEncipherment");
    addExtension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth");
    addExtension(cert.get(), &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always");
    signFullLength(cert.get(), caKey);
    return cert;
}

std::string bioText(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return std::string(data, static_cast<std::size_t>(size));
}

std::string certPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    return bioText(bio.get());
}

std::string keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
    return bioText(bio.get());
}

CertPtr parseCert(const std::string &pem)
{
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

// The whole file, or nothing when it cannot be read (a missing file is made
// anew by the caller).
std::string readText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return {};
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

CertPtr readCert(const std::filesystem::path &path)
{
    return parseCert(readText(path));
}

KeyPtr readKey(const std::filesystem::path &path)
{
    const std::string pem = readText(path);
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return key;
}

[[noreturn]] void failWriting(const std::filesystem::path &path)
{
    throw std::runtime_error("could not write " + path.string() + ": " + std::strerror(errno));
}

// Writes a whole file through a temporary file beside it and a rename, so a
// crash leaves the old file or the new one. Private files are owner-only
// from the moment they exist, before any key byte is written.
void writeFile(const std::filesystem::path &path, const std::string &bytes, bool ownerOnly)
{
    const std::filesystem::path temporary = path.string() + ".new";
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          ownerOnly ? 0600 : 0644);
    if (fd < 0) {
        failWriting(temporary);
    }
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            ::close(fd);
            failWriting(temporary);
        }
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        failWriting(temporary);
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        failWriting(path);
    }
}

// Still valid for at least a day, signed by the CA's key in full length, and
// matching its key.
bool usableServerCert(X509 *cert, EVP_PKEY *serverKey, EVP_PKEY *caKey)
{
    if (!cert || !serverKey) {
        return false;
    }
    const bool signedByCa = X509_verify(cert, caKey) == 1 && fullLengthSignature(cert, caKey);
    const bool keyMatches = X509_check_private_key(cert, serverKey) == 1;
    time_t soon = time(nullptr) + kDay;
    const bool current = X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
    ERR_clear_error();
    return signedByCa && keyMatches && current;
}

} // namespace

ServerIdentity loadOrCreateServerIdentity(const std::filesystem::path &stateFolder)
{
    std::error_code error;
    std::filesystem::create_directories(stateFolder, error);
    if (error || !std::filesystem::is_directory(stateFolder)) {
        throw std::runtime_error("could not create the state folder " + stateFolder.string());
    }
    std::filesystem::permissions(stateFolder, std::filesystem::perms::owner_all, error);
    const std::filesystem::path folder = std::filesystem::absolute(stateFolder);

    ServerIdentity identity;
    identity.caCertificatePath = folder / "ca.pem";
    identity.serverCertificatePath = folder / "server.pem";
    identity.serverKeyPath = folder / "server.key";
    const std::filesystem::path caKeyPath = folder / "ca.key";

    CertPtr caCert = readCert(identity.caCertificatePath);
    KeyPtr caKey = readKey(caKeyPath);
    const bool caMatches = caCert && caKey && X509_check_private_key(caCert.get(), caKey.get()) == 1;
    ERR_clear_error();
    if (!caMatches) {
        caKey = newKey();
        caCert = makeCaCertificate(caKey.get());
        writeFile(caKeyPath, keyPem(caKey.get()), true);
        writeFile(identity.caCertificatePath, certPem(caCert.get()), false);
    } else if (!fullLengthSignature(caCert.get(), caKey.get())) {
        // The same key and name signed anew: what the old CA signed still
        // verifies, and a client trusting the key keeps trusting it.
        signFullLength(caCert.get(), caKey.get());
        writeFile(identity.caCertificatePath, certPem(caCert.get()), false);
    }

    CertPtr serverCert = readCert(identity.serverCertificatePath);
    KeyPtr serverKey = readKey(identity.serverKeyPath);
    if (!usableServerCert(serverCert.get(), serverKey.get(), caKey.get())) {
        serverKey = newKey();
        serverCert = makeServerCertificate(serverKey.get(), caCert.get(), caKey.get());
        writeFile(identity.serverKeyPath, keyPem(serverKey.get()), true);
        writeFile(identity.serverCertificatePath, certPem(serverCert.get()), false);
    }

    identity.caCertificatePem = certPem(caCert.get());
    identity.serverCertificatePem = certPem(serverCert.get());
    identity.serverKeyPem = keyPem(serverKey.get());
    return identity;
}

bool hasFullLengthSignature(const std::string &certificatePem, const std::string &issuerCertificatePem)
{
    CertPtr cert = parseCert(certificatePem);
    CertPtr issuer = parseCert(issuerCertificatePem);
    if (!cert || !issuer) {
        return false;
    }
    EVP_PKEY *issuerKey = X509_get0_pubkey(issuer.get());
    const bool full = issuerKey && X509_verify(cert.get(), issuerKey) == 1 && fullLengthSignature(cert.get(), issuerKey);
    ERR_clear_error();
    return full;
}

} // namespace varnu::tls
