// The service client's HTTP primitives: a GET, a JSON POST and a
// multipart POST to the service, each with the user's token.
#include "app/models/api_service.h"

#include "host/network/http_session.h"
#include "utils/app_logger.h"

#include <QNetworkRequest>
#include <QUrl>
#include <QUuid>

#include <exception>

using json = nlohmann::ordered_json;

namespace {

// Parses an address; an unusable one is a failure of the request.
QUrl parseUrl(const QString &text)
{
    const QUrl url(text, QUrl::StrictMode);
    if (!url.isValid()) {
        throw HttpTransportError(QStringLiteral("Invalid URL \"%1\": %2").arg(text, url.errorString()), false);
    }
    if (url.host().isEmpty()) {
        throw HttpTransportError(QStringLiteral("No host specified in URI ") + text, false);
    }
    return url;
}

// Whether a request failed in its TLS handshake; the request primitives
// keep that when they wrap the failure in their own text.
bool handshakeFailed(const std::exception &error)
{
    const auto *transport = dynamic_cast<const HttpTransportError *>(&error);
    return transport && transport->handshakeFailed();
}

// Logs the failure of a request of the kind ("GET", "POST", ...) and
// throws it again as "Failed to perform <kind> request: <what>", keeping
// whether it failed in its TLS handshake.
[[noreturn]] void failRequest(const QString &kind, const std::exception &error)
{
    const QString text = QString::fromUtf8(error.what());
    alog.e(QStringLiteral("ERROR in ") + kind + QStringLiteral(" request: ") + text);
    throw HttpTransportError(QStringLiteral("Failed to perform ") + kind + QStringLiteral(" request: ") + text,
                             handshakeFailed(error));
}

QByteArray quotedParameter(const QString &value)
{
    QByteArray bytes = value.toUtf8();
    bytes.replace('"', "%22").replace('\r', "%0D").replace('\n', "%0A");
    return '"' + bytes + '"';
}

} // namespace

QNetworkRequest ApiService::_serviceRequest(const QString &url)
{
    QNetworkRequest request(parseUrl(url));
    // A redirect may only stay on the service's origin: the Authorization
    // header must never follow it elsewhere.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::SameOriginRedirectPolicy);
    return request;
}

QByteArray ApiService::_bearer() const
{
    return "Bearer " + _idToken.value_or(QString()).toUtf8();
}

QCoro::Task<HttpResponse> ApiService::_performGetRequest(QString url)
{
    try {
        QNetworkRequest request = _serviceRequest(url);
        request.setRawHeader("Authorization", _bearer());
        auto read = readHttpReply(HttpSession::instance().get(request), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        failRequest(QStringLiteral("GET"), error);
    }
}

QCoro::Task<HttpResponse> ApiService::_performPostRequest(QString url, json body)
{
    try {
        QNetworkRequest request = _serviceRequest(url);
        request.setRawHeader("Content-Type", "application/json; charset=utf-8");
        request.setRawHeader("Accept", "application/json");
        request.setRawHeader("Authorization", _bearer());
        const QByteArray bytes = QByteArray::fromStdString(body.dump(-1, ' ', false, json::error_handler_t::replace));
        auto read = readHttpReply(HttpSession::instance().post(request, bytes), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        failRequest(QStringLiteral("POST"), error);
    }
}

QByteArray encodeMultipartFormData(const MultipartRequest &request, const QByteArray &boundary)
{
    const QByteArray delimiter = "--" + boundary + "\r\n";
    QList<QByteArray> heads;
    qsizetype size = 0;
    for (const auto &[name, value] : request.fields) {
        heads.append("Content-Disposition: form-data; name=" + quotedParameter(name) + "\r\n\r\n" + value.toUtf8());
        size += delimiter.size() + heads.last().size() + 2;
    }
    for (const MultipartRequest::FilePart &file : request.files) {
        heads.append("Content-Disposition: form-data; name=" + quotedParameter(file.field) +
                     "; filename=" + quotedParameter(file.fileName) + "\r\nContent-Type: " + file.mediaType.toUtf8() +
                     "\r\n\r\n");
        size += delimiter.size() + heads.last().size() + file.bytes.size() + 2;
    }
    size += 2 + boundary.size() + 4;

    QByteArray body;
    body.reserve(size);
    qsizetype index = 0;
    for (qsizetype i = 0; i < request.fields.size(); ++i, ++index) {
        body += delimiter;
        body += heads[index];
        body += "\r\n";
    }
    for (const MultipartRequest::FilePart &file : request.files) {
        body += delimiter;
        body += heads[index++];
        body += file.bytes;
        body += "\r\n";
    }
    body += "--" + boundary + "--\r\n";
    return body;
}

QCoro::Task<HttpResponse> ApiService::_performMultipartStreamedPost(MultipartRequest multipart)
{
    try {
        QNetworkRequest request = _serviceRequest(multipart.url);
        for (const auto &[name, value] : multipart.headers) {
            request.setRawHeader(name, value);
        }
        // The whole body in one buffer: the network layer sends it from
        // there without another copy of the picture.
        const QByteArray boundary = "varnu-" + QUuid::createUuid().toRfc4122().toHex();
        request.setRawHeader("Content-Type", "multipart/form-data; boundary=" + boundary);
        const QByteArray body = encodeMultipartFormData(multipart, boundary);
        auto read = readHttpReply(HttpSession::instance().post(request, body), maxAnswerBytes);
        co_return co_await std::move(read);
    } catch (const std::exception &error) {
        failRequest(QStringLiteral("multipart streamed POST"), error);
    }
}
