#include "service/tls/certificate_authority.h"

#include <QTemporaryDir>
#include <QTest>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace {

std::string readText(const std::filesystem::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void writeText(const std::filesystem::path &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

struct OpenSslFree
{
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(ECDSA_SIG *p) const { ECDSA_SIG_free(p); }
};

std::unique_ptr<X509, OpenSslFree> parseCert(const std::string &pem)
{
    std::unique_ptr<BIO, OpenSslFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<X509, OpenSslFree>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

std::unique_ptr<EVP_PKEY, OpenSslFree> parseKey(const std::string &pem)
{
    std::unique_ptr<BIO, OpenSslFree> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
    return std::unique_ptr<EVP_PKEY, OpenSslFree>(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

std::string certPem(X509 *cert)
{
    std::unique_ptr<BIO, OpenSslFree> bio(BIO_new(BIO_s_mem()));
    PEM_write_bio_X509(bio.get(), cert);
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(size));
}

bool shortSignature(X509 *cert)
{
    const ASN1_BIT_STRING *signature = nullptr;
    const X509_ALGOR *algorithm = nullptr;
    X509_get0_signature(&signature, &algorithm, cert);
    const unsigned char *der = signature->data;
    std::unique_ptr<ECDSA_SIG, OpenSslFree> parsed(d2i_ECDSA_SIG(nullptr, &der, signature->length));
    const BIGNUM *r = nullptr;
    const BIGNUM *s = nullptr;
    ECDSA_SIG_get0(parsed.get(), &r, &s);
    return BN_num_bytes(r) < 32 || BN_num_bytes(s) < 32;
}

// Signs the certificate again with the key until the signature has a short
// r or s, the form Wine's certificate check refuses, and returns it as PEM.
std::string resignedShort(const std::string &pem, EVP_PKEY *signer)
{
    auto cert = parseCert(pem);
    do {
        X509_sign(cert.get(), signer, EVP_sha256());
    } while (!shortSignature(cert.get()));
    return certPem(cert.get());
}

} // namespace

class TestCertificateAuthority : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // About 2 signatures in 256 have a short number; 150 identities hold 300
    // signatures, so a maker that does not check shows one almost always.
    void everyFreshIdentityIsSignedInFullLength()
    {
        for (int round = 0; round < 150; ++round) {
            QTemporaryDir dir;
            const auto identity = varnu::tls::loadOrCreateServerIdentity(dir.path().toStdString());
            QVERIFY2(varnu::tls::hasFullLengthSignature(identity.caCertificatePem, identity.caCertificatePem),
                     qPrintable(QStringLiteral("CA of round %1").arg(round)));
            QVERIFY2(varnu::tls::hasFullLengthSignature(identity.serverCertificatePem, identity.caCertificatePem),
                     qPrintable(QStringLiteral("server certificate of round %1").arg(round)));
            QCOMPARE(readText(identity.serverCertificatePath), identity.serverCertificatePem);
        }
    }

    void aStoredServerCertificateWithAShortSignatureIsReplaced()
    {
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        const auto first = varnu::tls::loadOrCreateServerIdentity(folder);
        auto caKey = parseKey(readText(folder / "ca.key"));
        QVERIFY(caKey);
        writeText(first.serverCertificatePath, resignedShort(first.serverCertificatePem, caKey.get()));
        QVERIFY(!varnu::tls::hasFullLengthSignature(readText(first.serverCertificatePath), first.caCertificatePem));

        const auto second = varnu::tls::loadOrCreateServerIdentity(folder);
        QVERIFY(varnu::tls::hasFullLengthSignature(second.serverCertificatePem, second.caCertificatePem));
        QCOMPARE(readText(second.serverCertificatePath), second.serverCertificatePem);
        QCOMPARE(second.caCertificatePem, first.caCertificatePem);  // the CA a client trusts stays
    }

    void aStoredCaWithAShortSignatureIsSignedAgainWithItsOwnKey()
    {
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        const auto first = varnu::tls::loadOrCreateServerIdentity(folder);
        const std::string caKeyPem = readText(folder / "ca.key");
        auto caKey = parseKey(caKeyPem);
        writeText(first.caCertificatePath, resignedShort(first.caCertificatePem, caKey.get()));

        const auto second = varnu::tls::loadOrCreateServerIdentity(folder);
        QVERIFY(varnu::tls::hasFullLengthSignature(second.caCertificatePem, second.caCertificatePem));
        QCOMPARE(readText(folder / "ca.key"), caKeyPem);
        // Same key and name: the server certificate signed before still verifies.
        QCOMPARE(second.serverCertificatePem, first.serverCertificatePem);
        QVERIFY(varnu::tls::hasFullLengthSignature(second.serverCertificatePem, second.caCertificatePem));
    }

    void keysAreTheOwnersAlone()
    {
        QTemporaryDir dir;
        const std::filesystem::path folder = dir.path().toStdString();
        varnu::tls::loadOrCreateServerIdentity(folder);
        using std::filesystem::perms;
        for (const char *name : {"ca.key", "server.key"}) {
            const perms mode = std::filesystem::status(folder / name).permissions();
            QCOMPARE(static_cast<int>(mode & perms::all), static_cast<int>(perms::owner_read | perms::owner_write));
        }
    }
};

QTEST_GUILESS_MAIN(TestCertificateAuthority)
#include "tst_certificate_authority.moc"
