#include "host/network/http_session.h"

#include "host/network/network_log.h"

#include <QCoro/QCoroNetworkReply>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslConfiguration>

#include <memory>

HttpSession &HttpSession::instance()
{
    // Created on first use and never freed, like every process-wide service.
    static HttpSession *const session = new HttpSession();
    return *session;
}

HttpSession::HttpSession()
{
    QNetworkProxyFactory::setUseSystemConfiguration(true);
    _loadExtraCas();
    connect(this, &QNetworkAccessManager::sslErrors, this, [](QNetworkReply *reply, const QList<QSslError> &) {
        // The errors are not ignored, so the connection is refused and the
        // request fails with a handshake error.
        const QUrl url = reply->url();
        qCCritical(networkLog).noquote()
            << QStringLiteral("bad certificate: host=%1, port=%2").arg(url.host()).arg(url.port(443));
    });
}

void HttpSession::_loadExtraCas()
{
    const QString path = qEnvironmentVariable(extraCaVariable);
    if (path.isEmpty()) {
        return;
    }
    const QList<QSslCertificate> certificates =
        QFileInfo(path).isFile() ? QSslCertificate::fromPath(path, QSsl::Pem) : QList<QSslCertificate>();
    if (certificates.isEmpty()) {
        qCCritical(networkLog).noquote()
            << QStringLiteral("ERROR: %1 names no readable PEM certificate: %2").arg(QLatin1String(extraCaVariable), path);
        return;
    }
    _extraCas = certificates;
    qCInfo(networkLog).noquote() << QStringLiteral("Trusting %1 extra CA certificate(s) from %2 (%3)")
                                        .arg(certificates.size())
                                        .arg(path, QLatin1String(extraCaVariable));
}

QNetworkReply *HttpSession::createRequest(Operation op, const QNetworkRequest &request, QIODevice *outgoingData)
{
    const QString scheme = request.url().scheme().toLower();
    if (scheme != QLatin1String("http") && scheme != QLatin1String("https")) {
        return QNetworkAccessManager::createRequest(op, request, outgoingData);
    }
    QNetworkRequest trusted(request);
    if (!_extraCas.isEmpty() && scheme == QLatin1String("https")) {
        QSslConfiguration tls = trusted.sslConfiguration();
        tls.addCaCertificates(_extraCas);
        trusted.setSslConfiguration(tls);
    }
    QByteArray verb;
    switch (op) {
    case HeadOperation: verb = "HEAD"; break;
    case GetOperation: verb = "GET"; break;
    case PutOperation: verb = "PUT"; break;
    case PostOperation: verb = "POST"; break;
    case DeleteOperation: verb = "DELETE"; break;
    default: verb = request.attribute(QNetworkRequest::CustomVerbAttribute).toByteArray(); break;
    }
    const QByteArray body = outgoingData ? outgoingData->readAll() : QByteArray();
    Http1Reply::Limits limits;
    limits.maxHeadBytes = maxHeadBytes;
    limits.answerTimeLimit = request.attribute(downloadAttribute).isValid() ? _durations.downloadTimeLimit
                                                                            : _durations.answerTimeLimit;
    limits.inactivityTimeout = _durations.inactivityTimeout;
    return new Http1Reply(this, _pool, op, trusted, verb, body, limits);
}

std::optional<QString> HttpSession::limitFailureOf(const QNetworkReply *reply)
{
    const QVariant text = reply->property(Http1Reply::limitProperty);
    return text.isValid() ? std::optional(text.toString()) : std::nullopt;
}

namespace {

struct LaterDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// Errors that still come with a complete HTTP answer: Qt reports 4xx and
// 5xx statuses as errors (400 as ProtocolInvalidOperationError), while
// connection, TLS, proxy and protocol failures leave no usable answer.
bool isStatusError(QNetworkReply::NetworkError error)
{
    if (error == QNetworkReply::NoError) {
        return true;
    }
    const bool transport = error < QNetworkReply::ContentAccessDenied;  // connection, TLS, proxy
    return !transport && error != QNetworkReply::ProtocolUnknownError && error != QNetworkReply::ProtocolFailure;
}

// The body of a reply as it arrives, up to a limit.
struct BodyReader
{
    const qint64 limit;
    QByteArray bytes;
    std::optional<QString> failure;

    // Ends the reply once its body is known to pass the limit.
    void check(QNetworkReply *reply, qint64 size)
    {
        if (!failure && size > limit) {
            failure = QStringLiteral("answer larger than ") + sizeNotation(limit);
            reply->abort();
        }
    }

    // Moves what the reply has buffered into bytes.
    void take(QNetworkReply *reply)
    {
        check(reply, bytes.size() + reply->bytesAvailable());
        if (!failure) {
            bytes += reply->readAll();
        }
    }
};

} // namespace

QCoro::Task<HttpResponse> readHttpReply(QNetworkReply *rawReply, qint64 maxBodyBytes)
{
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(rawReply);
    auto body = std::make_shared<BodyReader>(maxBodyBytes);
    QObject::connect(rawReply, &QNetworkReply::metaDataChanged, rawReply, [rawReply, body] {
        if (const QVariant length = rawReply->header(QNetworkRequest::ContentLengthHeader); length.isValid()) {
            body->check(rawReply, length.toLongLong());
        }
    });
    QObject::connect(rawReply, &QIODevice::readyRead, rawReply, [rawReply, body] { body->take(rawReply); });
    if (!reply->isFinished()) {
        co_await qCoro(reply.get()).waitForFinished(std::chrono::milliseconds(-1));
    }
    body->take(reply.get());  // whatever came with the end of the answer
    if (body->failure) {
        throw HttpTransportError(*body->failure, false);
    }
    if (const std::optional<QString> limit = HttpSession::limitFailureOf(reply.get())) {
        throw HttpTransportError(*limit, false);
    }
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() || !isStatusError(reply->error())) {
        QString text = reply->errorString();
        if (text.isEmpty()) {
            text = QStringLiteral("no HTTP answer");
        }
        throw HttpTransportError(text, reply->error() == QNetworkReply::SslHandshakeFailedError);
    }
    HttpResponse response;
    response.statusCode = status.toInt();
    for (const auto &[name, value] : reply->rawHeaderPairs()) {
        response.headers.append(QString::fromLatin1(name).toLower(), QString::fromLatin1(value));
    }
    response.bodyBytes = std::move(body->bytes);
    response.body = decodeHttpBody(response.bodyBytes, response.headers.value(QStringLiteral("content-type")));
    co_return response;
}
