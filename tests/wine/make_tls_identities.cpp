// Makes TLS identities of the local service host the way devhost and the
// service make them, each in a fresh state folder, for the Wine tier to check
// with Windows' own certificate check.
//
//   make_tls_identities <folder> <count>
//
// Under the folder: fresh-000 ... (count of them), each a new identity; and
// three identities with a signature Windows' check under Wine is known to
// refuse, each signed again until one of its ECDSA numbers is shorter than
// the curve's 32 bytes: short-server-r and short-server-s (the server
// certificate's r or s), short-ca (the CA's own signature); and a copy of
// each of these three state folders loaded again as devhost loads its state
// on the next start, repaired-short-server-r and so on, whose refused
// certificate must have been replaced. Prints one line per identity: its
// name, the CA certificate's path and the server certificate's path,
// separated by tabs. Exits with 1 on a failure.

#include "service/tls/certificate_authority.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;

struct OpenSslFree
{
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
};

std::string readText(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        throw std::runtime_error("cannot read " + path.string());
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const fs::path &path, const std::string &text)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) {
        throw std::runtime_error("cannot write " + path.string());
    }
}

std::unique_ptr<BIO, OpenSslFree> memoryOf(const std::string &pem)
{
    return std::unique_ptr<BIO, OpenSslFree>(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
}

// The lengths in bytes of the ECDSA signature's numbers r and s.
struct SignatureLengths
{
    int r = 0;
    int s = 0;
};

SignatureLengths signatureLengths(X509 *cert)
{
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, cert);
    const unsigned char *der = signature->data;
    std::unique_ptr<ECDSA_SIG, OpenSslFree> parsed(d2i_ECDSA_SIG(nullptr, &der, signature->length));
    if (!parsed) {
        throw std::runtime_error("the signature is not ECDSA");
    }
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    return {BN_num_bytes(r), BN_num_bytes(s)};
}

// Signs the PEM certificate in the file again with the key in the other
// file until its signature's lengths satisfy the wish; a fresh random nonce
// per signing makes a short number about once in 128 tries.
void signAgainUntil(const fs::path &certificate, const fs::path &key, const std::function<bool(SignatureLengths)> &wish)
{
    std::unique_ptr<X509, OpenSslFree> cert(
        PEM_read_bio_X509(memoryOf(readText(certificate)).get(), nullptr, nullptr, nullptr));
    std::unique_ptr<EVP_PKEY, OpenSslFree> signer(
        PEM_read_bio_PrivateKey(memoryOf(readText(key)).get(), nullptr, nullptr, nullptr));
    if (!cert || !signer) {
        throw std::runtime_error("cannot read " + certificate.string() + " or " + key.string());
    }
    for (int attempt = 0;; ++attempt) {
        if (attempt == 100000) {
            throw std::runtime_error("no signature of the wished form in 100000 signings");
        }
        if (X509_sign(cert.get(), signer.get(), EVP_sha256()) <= 0) {
            throw std::runtime_error("X509_sign failed");
        }
        if (wish(signatureLengths(cert.get()))) {
            break;
        }
    }
    std::unique_ptr<BIO, OpenSslFree> out(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(out.get(), cert.get());
    char *data = nullptr;
    const long size = BIO_get_mem_data(out.get(), &data);
    writeText(certificate, std::string(data, static_cast<std::size_t>(size)));
}

void print(const std::string &name, const varnu::tls::ServerIdentity &identity)
{
    std::printf("%s\t%s\t%s\n", name.c_str(), identity.caCertificatePath.string().c_str(),
                identity.serverCertificatePath.string().c_str());
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <count>\n", argv[0]);
        return 64;
    }
    try {
        const fs::path folder = argv[1];
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "fresh-%03d", i);
            print(name, varnu::tls::loadOrCreateServerIdentity(folder / name));
        }

        const int full = 32; // bytes of r and s on P-256
        const struct
        {
            const char *name;
            bool caItself;
            std::function<bool(SignatureLengths)> wish;
        } faulty[] = {
            {"short-server-r", false, [](SignatureLengths l) { return l.r < full && l.s == full; }},
            {"short-server-s", false, [](SignatureLengths l) { return l.r == full && l.s < full; }},
            {"short-ca", true, [](SignatureLengths l) { return l.r < full || l.s < full; }},
        };
        for (const auto &fault : faulty) {
            const auto identity = varnu::tls::loadOrCreateServerIdentity(folder / fault.name);
            const fs::path signed_ = fault.caItself ? identity.caCertificatePath : identity.serverCertificatePath;
            signAgainUntil(signed_, folder / fault.name / "ca.key", fault.wish);
            const std::string ca = readText(identity.caCertificatePath);
            if (varnu::tls::hasFullLengthSignature(readText(signed_), ca)) {
                throw std::runtime_error(std::string(fault.name) + " still counts as signed in full length");
            }
            print(fault.name, identity);
            const std::string repaired = std::string("repaired-") + fault.name;
            fs::copy(folder / fault.name, folder / repaired, fs::copy_options::recursive);
            print(repaired, varnu::tls::loadOrCreateServerIdentity(folder / repaired));
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "FAIL %s\n", error.what());
        return 1;
    }
    return 0;
}
