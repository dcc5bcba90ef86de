#include "host/network/http_session.h"

#include "host/network/network_log.h"

#include <QCoro/QCoroNetworkReply>
#include <QFileInfo>
#include <QNetworkProxyFactory>
#include <QNetworkReply>
#include <QSslConfiguration>
#include <QTimer>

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
    QNetworkReply *reply = nullptr;
    if (_extraCas.isEmpty() || request.url().scheme() != QLatin1String("https")) {
        reply = QNetworkAccessManager::createRequest(op, request, outgoingData);
    } else {
        QNetworkRequest trusted(request);
        QSslConfiguration tls = trusted.sslConfiguration();
        tls.addCaCertificates(_extraCas);
        trusted.setSslConfiguration(tls);
        reply = QNetworkAccessManager::createRequest(op, trusted, outgoingData);
    }
    _watchInactivity(reply);
    return reply;
}

namespace {

constexpr const char *timedOutProperty = "varnuTimedOut";

QString timeoutText(std::chrono::milliseconds timeout)
{
    const qint64 ms = timeout.count();
    const QString span = ms % 1000 == 0 ? QStringLiteral("%1 second%2").arg(ms / 1000).arg(ms == 1000 ? "" : "s")
                                        : QStringLiteral("%1 ms").arg(ms);
    return QStringLiteral("Timed out: no data for %1").arg(span);
}

} // namespace

void HttpSession::_watchInactivity(QNetworkReply *reply) const
{
    // A single-shot timer owned by the reply, restarted by every sign of
    // traffic: upload and download progress, the answer's head, its bytes.
    auto *timer = new QTimer(reply);
    timer->setSingleShot(true);
    timer->setInterval(_inactivityTimeout);
    const auto restart = [timer] { timer->start(); };
    connect(reply, &QNetworkReply::uploadProgress, timer, restart);
    connect(reply, &QNetworkReply::downloadProgress, timer, restart);
    connect(reply, &QNetworkReply::metaDataChanged, timer, restart);
    connect(reply, &QIODevice::readyRead, timer, restart);
    connect(reply, &QNetworkReply::finished, timer, &QTimer::stop);
    const QString text = timeoutText(_inactivityTimeout);
    connect(timer, &QTimer::timeout, reply, [reply, text] {
        if (!reply->isFinished()) {
            reply->setProperty(timedOutProperty, text);
            reply->abort();
        }
    });
    timer->start();
}

std::optional<QString> HttpSession::timeoutOf(const QNetworkReply *reply)
{
    const QVariant text = reply->property(timedOutProperty);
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
    if (const std::optional<QString> timeout = HttpSession::timeoutOf(reply.get())) {
        throw HttpTransportError(*timeout, false);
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
