#pragma once

#include "host/network/http1_reply.h"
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
// Every HTTP and HTTPS request of the session, downloads included, is read
// by Http1Reply and bounded while its answer arrives: a head (status line
// and headers) past maxHeadBytes, an answer not complete within
// answerTimeLimit, or no byte either way for inactivityTimeout ends the
// request; it is aborted and fails with a text that names the limit
// ("answer head larger than 64 KiB", "no complete answer within 60 s",
// "Timed out: no data for 60 seconds").
class HttpSession : public QNetworkAccessManager
{
public:
    static constexpr const char *extraCaVariable = "VARNU_EXTRA_CA_FILE";
    static constexpr qint64 maxHeadBytes = 64 * 1024;

    struct Durations
    {
        std::chrono::milliseconds answerTimeLimit{std::chrono::seconds(60)};
        std::chrono::milliseconds inactivityTimeout{std::chrono::seconds(60)};
        // A download to a file (an installer of up to 2 GiB) needs longer
        // than an answer that is read into memory: 30 minutes are about
        // 1.2 MB/s for the largest one taken.
        std::chrono::milliseconds downloadTimeLimit{std::chrono::minutes(30)};
    };

    // Marks a request as a download to a file (any value): it is bounded by
    // downloadTimeLimit in place of answerTimeLimit.
    static constexpr auto downloadAttribute = QNetworkRequest::Attribute(QNetworkRequest::User + 1);

    static HttpSession &instance();

    // The certificates trusted beyond the system's.
    const QList<QSslCertificate> &extraCaCertificates() const { return _extraCas; }

    // Apply to the requests made from now on (tests shorten them).
    void setDurations(const Durations &durations) { _durations = durations; }
    const Durations &durations() const { return _durations; }

    // The error text of a reply the session ended for one of its limits,
    // or none when it did not. For code that reads a reply itself (a
    // download to a file); readHttpReply already throws it.
    static std::optional<QString> limitFailureOf(const QNetworkReply *reply);

protected:
    QNetworkReply *createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData) override;

private:
    HttpSession();
    void _loadExtraCas();

    QList<QSslCertificate> _extraCas;
    Durations _durations;
    Http1ConnectionPool _pool;
};

// Waits for the reply to finish and reads it whole; the reply is deleted
// afterwards. Any HTTP status is an answer; a failure to get one throws
// HttpTransportError with the network layer's text (or the text of the
// session's limit that ended it).
//
// The body is taken as it arrives and may hold at most maxBodyBytes: an
// answer that announces more, or sends more, is aborted there and fails
// with "answer larger than <limit>", so no answer can take more memory
// than its caller allows.
QCoro::Task<HttpResponse> readHttpReply(QNetworkReply *reply, qint64 maxBodyBytes);
