#include "certificate_authority.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSaveFile>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>

namespace {

struct Deleter
{
    void operator()(EVP_PKEY *p) const { EVP_PKEY_free(p); }
    void operator()(X509 *p) const { X509_free(p); }
    void operator()(BIO *p) const { BIO_free(p); }
    void operator()(BIGNUM *p) const { BN_free(p); }
    void operator()(X509_EXTENSION *p) const { X509_EXTENSION_free(p); }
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
    check(X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char *>("Varnu devhost"),
                                     -1, -1, 0),
          "X509_NAME_add_entry_by_txt");
    check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(commonName), -1,
                                     -1, 0),
          "X509_NAME_add_entry_by_txt");
}

CertPtr makeCaCertificate(EVP_PKEY *caKey)
{
    CertPtr cert(X509_new());
    setNameAndSerial(cert.get(), "Varnu devhost local CA", 3650);
    check(X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())), "X509_set_issuer_name");
    check(X509_set_pubkey(cert.get(), caKey), "X509_set_pubkey");
    X509V3_CTX ctx;
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    addExtension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0");
    addExtension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign");
    addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash");
    check(X509_sign(cert.get(), caKey, EVP_sha256()), "X509_sign");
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
    check(X509_sign(cert.get(), caKey, EVP_sha256()), "X509_sign");
    return cert;
}

QByteArray bioBytes(BIO *bio)
{
    char *data = nullptr;
    const long size = BIO_get_mem_data(bio, &data);
    return QByteArray(data, static_cast<qsizetype>(size));
}

QByteArray certPem(X509 *cert)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_X509(bio.get(), cert), "PEM_write_bio_X509");
    return bioBytes(bio.get());
}

QByteArray keyPem(EVP_PKEY *key)
{
    BioPtr bio(BIO_new(BIO_s_mem()));
    check(PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr), "PEM_write_bio_PrivateKey");
    return bioBytes(bio.get());
}

CertPtr readCert(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray pem = file.readAll();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return cert;
}

KeyPtr readKey(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return nullptr;
    }
    const QByteArray pem = file.readAll();
    BioPtr bio(BIO_new_mem_buf(pem.constData(), static_cast<int>(pem.size())));
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
    return key;
}

// Writes a whole file; private files are owner-only from the moment they
// exist, before any key byte is written.
void writeFile(const QString &path, const QByteArray &bytes, bool ownerOnly)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        throw std::runtime_error("could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
    if (ownerOnly && !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)) {
        throw std::runtime_error("could not restrict " + path.toStdString());
    }
    file.write(bytes);
    if (!file.commit()) {
        throw std::runtime_error("could not write " + path.toStdString() + ": " + file.errorString().toStdString());
    }
}

// Still valid for at least a day, and signed by the CA's key.
bool usableServerCert(X509 *cert, EVP_PKEY *serverKey, EVP_PKEY *caKey)
{
    if (!cert || !serverKey) {
        return false;
    }
    const bool signedByCa = X509_verify(cert, caKey) == 1;
    const bool keyMatches = X509_check_private_key(cert, serverKey) == 1;
    time_t soon = time(nullptr) + kDay;
    const bool current = X509_cmp_time(X509_get0_notAfter(cert), &soon) > 0;
    ERR_clear_error();
    return signedByCa && keyMatches && current;
}

} // namespace

ServerIdentity loadOrCreateServerIdentity(const QString &stateFolder)
{
    QDir dir(stateFolder);
    if (!dir.mkpath(QStringLiteral("."))) {
        throw std::runtime_error("could not create the state folder " + stateFolder.toStdString());
    }
    QFile::setPermissions(dir.absolutePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);

    const QString caCertPath = dir.absoluteFilePath(QStringLiteral("ca.pem"));
    const QString caKeyPath = dir.absoluteFilePath(QStringLiteral("ca.key"));
    const QString serverCertPath = dir.absoluteFilePath(QStringLiteral("server.pem"));
    const QString serverKeyPath = dir.absoluteFilePath(QStringLiteral("server.key"));

    CertPtr caCert = readCert(caCertPath);
    KeyPtr caKey = readKey(caKeyPath);
    bool caValid = caCert && caKey && X509_check_private_key(caCert.get(), caKey.get()) == 1;
    ERR_clear_error();
    if (!caValid) {
        caKey = newKey();
        caCert = makeCaCertificate(caKey.get());
        writeFile(caKeyPath, keyPem(caKey.get()), true);
        writeFile(caCertPath, certPem(caCert.get()), false);
    }

    CertPtr serverCert = readCert(serverCertPath);
    KeyPtr serverKey = readKey(serverKeyPath);
    if (!usableServerCert(serverCert.get(), serverKey.get(), caKey.get())) {
        serverKey = newKey();
        serverCert = makeServerCertificate(serverKey.get(), caCert.get(), caKey.get());
        writeFile(serverKeyPath, keyPem(serverKey.get()), true);
        writeFile(serverCertPath, certPem(serverCert.get()), false);
    }

    ServerIdentity identity;
    identity.caCertificatePath = caCertPath;
    identity.caCertificate = QSslCertificate(certPem(caCert.get()), QSsl::Pem);
    identity.serverCertificate = QSslCertificate(certPem(serverCert.get()), QSsl::Pem);
    identity.serverKey = QSslKey(keyPem(serverKey.get()), QSsl::Ec, QSsl::Pem);
    if (identity.caCertificate.isNull() || identity.serverCertificate.isNull() || identity.serverKey.isNull()) {
        throw std::runtime_error("the TLS backend could not read the generated certificate");
    }
    return identity;
}
