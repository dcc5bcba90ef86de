#pragma once

#include "host/network/http_response.h"

#include <QCoro/QCoroTask>
#include <QList>
#include <QNetworkAccessManager>
#include <QSslCertificate>

#include <chrono>
#include <optional>
#include <stdexcept>

// A request that got no HTTP answer: the URL was unusable, the connection
// or the TLS handshake failed, or the answer was cut off.
class HttpTransportError : public std::runtime_error
{
public:
    HttpTransportError(const QString &message, bool handshakeFailed)
        : std::runtime_error(message.toStdString()), _handshakeFailed(handshakeFailed)
    {
    }
    bool handshakeFailed() const { return _handshakeFailed; }

private:
    bool _handshakeFailed;
};

// The program's one HTTP session: created on first use, never closed, it
// keeps connections alive between requests and honours the system's proxy
// settings. Certificates are always checked: a server whose certificate
// fails validation is logged as "bad certificate: host=..., port=..." and
// refused.
//
// A private certificate authority (such as the one of the local service
// host, devhost) is trusted only when the user opts in: the environment
// variable VARNU_EXTRA_CA_FILE names a PEM file whose certificates are
// trusted in addition to the system's. It is read when the session is
// created, once per run.
//
// Every request of the session, downloads included, has an inactivity
// time-out: when no byte is sent or received for that long, the request is
// aborted and fails with a transport error that names the time-out.
class HttpSession : public QNetworkAccessManager
{
public:
    static constexpr const char *extraCaVariable = "VARNU_EXTRA_CA_FILE";
    static constexpr std::chrono::milliseconds defaultInactivityTimeout{std::chrono::seconds(60)};

    static HttpSession &instance();

    // The certificates trusted beyond the system's.
    const QList<QSslCertificate> &extraCaCertificates() const { return _extraCas; }

    // Applies to the requests made from now on (tests shorten it).
    void setInactivityTimeout(std::chrono::milliseconds timeout) { _inactivityTimeout = timeout; }
    std::chrono::milliseconds inactivityTimeout() const { return _inactivityTimeout; }

    // The error text of a reply the session ended for inactivity, or none
    // when it did not. For code that reads a reply itself (a download to a
    // file); readHttpReply already throws it.
    static std::optional<QString> timeoutOf(const QNetworkReply *reply);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    HttpSession();
    void _loadExtraCas();
    void _watchInactivity(QNetworkReply *reply) const;

    QList<QSslCertificate> _extraCas;
    std::chrono::milliseconds _inactivityTimeout = defaultInactivityTimeout;
};

// Waits for the reply to finish and reads it whole; the reply is deleted
// afterwards. Any HTTP status is an answer; a failure to get one throws
// HttpTransportError with the network layer's text (or the session's
// time-out text).
//
// The body is taken as it arrives and may hold at most maxBodyBytes: an
// answer that announces more, or sends more, is aborted there and fails
// with "answer larger than <limit>", so no answer can take more memory
// than its caller allows.
QCoro::Task<HttpResponse> readHttpReply(QNetworkReply *reply, qint64 maxBodyBytes);
