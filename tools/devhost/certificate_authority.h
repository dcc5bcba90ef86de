#pragma once

#include <QSslCertificate>
#include <QSslKey>
#include <QString>

// The TLS identity of devhost in Qt's types (made by varnu::tls, shared with
// the service): a private certificate authority and a server
// certificate for 127.0.0.1 and localhost signed by it. Both are created in
// the state folder on the first start and reused afterwards, so a client
// that trusts the CA once keeps trusting later runs. Private keys are
// written owner-only.
struct ServerIdentity
{
    QString caCertificatePath;
    QSslCertificate caCertificate;
    QSslCertificate serverCertificate;
    QSslKey serverKey;
};

// Loads the identity from the folder, creating whatever is missing, expired
// or not signed by the folder's CA. Throws std::runtime_error on failure.
ServerIdentity loadOrCreateServerIdentity(const QString &stateFolder);
