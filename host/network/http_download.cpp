#include "host/network/http_download.h"

#include "host/network/http_session.h"

#include <QCoro/QCoroNetworkReply>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QSaveFile>

#include <memory>
#include <optional>

namespace {

struct LaterDeleter
{
    void operator()(QNetworkReply *reply) const { reply->deleteLater(); }
};

// How much the network layer may read ahead of the file writes; beyond it
// the connection is throttled instead of the memory growing.
constexpr qint64 readAheadBytes = 1024 * 1024;
constexpr qint64 writeChunkBytes = 256 * 1024;

struct Transfer
{
    Transfer(const QString &path, qint64 limit) : file(path), limit(limit) {}

    QSaveFile file;
    const qint64 limit;
    qint64 received = 0;
    std::optional<QString> failure;

    void fail(QNetworkReply *reply, const QString &message)
    {
        failure = message;
        reply->abort();
    }
};

QString tooLarge(qint64 limit)
{
    return QStringLiteral("Download larger than ") + sizeNotation(limit);
}

std::optional<qint64> announcedLength(const QNetworkReply *reply)
{
    const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
    return length.isValid() ? std::optional(length.toLongLong()) : std::nullopt;
}

bool isSuccessStatus(const QVariant &status)
{
    return status.isValid() && status.toInt() >= 200 && status.toInt() <= 299;
}

// Moves what the reply has buffered into the file.
void drain(QNetworkReply *reply, Transfer &transfer)
{
    if (!isSuccessStatus(reply->attribute(QNetworkRequest::HttpStatusCodeAttribute))) {
        reply->readAll();  // an error page is not the file
        return;
    }
    const std::optional<qint64> announced = announcedLength(reply);
    while (!transfer.failure && reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(writeChunkBytes);
        transfer.received += chunk.size();
        if (transfer.received > transfer.limit) {
            transfer.fail(reply, tooLarge(transfer.limit));
        } else if (announced && transfer.received > *announced) {
            transfer.fail(reply, QStringLiteral("Download larger than its announced length of %1 bytes").arg(*announced));
        } else if (transfer.file.write(chunk) != chunk.size()) {
            transfer.fail(reply, QStringLiteral("Cannot write %1: %2").arg(transfer.file.fileName(), transfer.file.errorString()));
        }
    }
}

} // namespace

QCoro::Task<qint64> downloadToFile(QNetworkAccessManager &session, QUrl url, QString targetPath,
                                   std::function<void(qint64 received, qint64 total)> onProgress, qint64 maxBytes)
{
    if (!url.isValid() || url.isRelative()) {
        throw HttpDownloadError(QStringLiteral("Invalid download URL: ") + url.toString());
    }
    auto transfer = std::make_shared<Transfer>(targetPath, maxBytes);
    if (!transfer->file.open(QIODevice::WriteOnly)) {
        throw HttpDownloadError(QStringLiteral("Cannot create %1: %2").arg(targetPath, transfer->file.errorString()));
    }

    QNetworkRequest request(url);
    request.setAttribute(HttpSession::downloadAttribute, true);
    std::unique_ptr<QNetworkReply, LaterDeleter> reply(session.get(request));
    reply->setReadBufferSize(readAheadBytes);
    QNetworkReply *const raw = reply.get();
    QObject::connect(raw, &QNetworkReply::metaDataChanged, raw, [raw, transfer] {
        if (const std::optional<qint64> announced = announcedLength(raw); announced && *announced > transfer->limit) {
            transfer->fail(raw, tooLarge(transfer->limit));
        }
    });
    QObject::connect(raw, &QNetworkReply::readyRead, raw, [raw, transfer] { drain(raw, *transfer); });
    if (onProgress) {
        // The total is what the answer announced: the network layer reports
        // the received size as the total once an answer of unknown length
        // has ended.
        QObject::connect(raw, &QNetworkReply::downloadProgress, raw, [raw, onProgress](qint64 received, qint64) {
            const QVariant length = raw->header(QNetworkRequest::ContentLengthHeader);
            onProgress(received, length.isValid() ? length.toLongLong() : -1);
        });
    }
    if (!raw->isFinished()) {
        co_await qCoro(raw).waitForFinished(std::chrono::milliseconds(-1));
    }
    // From here on only this coroutine holds the transfer: a failure below
    // removes the partial file before the caller hears of it.
    QObject::disconnect(raw, nullptr, raw, nullptr);
    if (!transfer->failure) {
        drain(raw, *transfer);  // whatever came with the end of the answer
    }

    if (transfer->failure) {
        throw HttpDownloadError(*transfer->failure);
    }
    if (const std::optional<QString> limit = HttpSession::limitFailureOf(raw)) {
        throw HttpDownloadError(*limit);
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !isSuccessStatus(status)) {
        throw HttpDownloadError(QStringLiteral("Download failed with HTTP status %1").arg(status.toInt()));
    }
    if (!status.isValid() || raw->error() != QNetworkReply::NoError) {
        const QString text = raw->errorString();
        throw HttpDownloadError(text.isEmpty() ? QStringLiteral("no HTTP answer") : text);
    }
    // Whatever the network layer made of an early end, a file short of its
    // announced length is never saved as complete.
    if (const std::optional<qint64> announced = announcedLength(raw); announced && transfer->received != *announced) {
        throw HttpDownloadError(QStringLiteral("Download shorter than its announced length of %1 bytes (%2 received)")
                                    .arg(*announced)
                                    .arg(transfer->received));
    }
    if (!transfer->file.commit()) {
        throw HttpDownloadError(QStringLiteral("Cannot save %1: %2").arg(targetPath, transfer->file.errorString()));
    }
    co_return transfer->received;
}
