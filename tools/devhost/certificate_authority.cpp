#include "certificate_authority.h"

#include "service/tls/certificate_authority.h"

#include <QDir>

#include <stdexcept>

ServerIdentity loadOrCreateServerIdentity(const QString &stateFolder)
{
    const varnu::tls::ServerIdentity made = varnu::tls::loadOrCreateServerIdentity(stateFolder.toStdString());

    ServerIdentity identity;
    identity.caCertificatePath = QString::fromStdString(made.caCertificatePath.string());
    identity.caCertificate = QSslCertificate(QByteArray::fromStdString(made.caCertificatePem), QSsl::Pem);
    identity.serverCertificate = QSslCertificate(QByteArray::fromStdString(made.serverCertificatePem), QSsl::Pem);
    identity.serverKey = QSslKey(QByteArray::fromStdString(made.serverKeyPem), QSsl::Ec, QSsl::Pem);
    if (identity.caCertificate.isNull() || identity.serverCertificate.isNull() || identity.serverKey.isNull()) {
        throw std::runtime_error("the TLS backend could not read the generated certificate");
    }
    return identity;
}
