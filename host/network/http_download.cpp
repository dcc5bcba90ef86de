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
    explicit Transfer(const QString &path) : file(path) {}

    QSaveFile file;
    std::optional<QString> failure;
};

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
    while (!transfer.failure && reply->bytesAvailable() > 0) {
        const QByteArray chunk = reply->read(writeChunkBytes);
        if (transfer.file.write(chunk) != chunk.size()) {
            transfer.failure = QStringLiteral("Cannot write %1: %2").arg(transfer.file.fileName(), transfer.file.errorString());
            reply->abort();
        }
    }
}

} // namespace

QCoro::Task<> downloadToFile(QNetworkAccessManager &session, QUrl url, QString targetPath,
                             std::function<void(qint64 received, qint64 total)> onProgress)
{
    if (!url.isValid() || url.isRelative()) {
        throw HttpDownloadError(QStringLiteral("Invalid download URL: ") + url.toString());
    }
    auto transfer = std::make_shared<Transfer>(targetPath);
    if (!transfer->file.open(QIODevice::WriteOnly)) {
        throw HttpDownloadError(QStringLiteral("Cannot create %1: %2").arg(targetPath, transfer->file.errorString()));
    }

    std::unique_ptr<QNetworkReply, LaterDeleter> reply(session.get(QNetworkRequest(url)));
    reply->setReadBufferSize(readAheadBytes);
    QNetworkReply *const raw = reply.get();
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
    QObject::disconnect(raw, &QNetworkReply::downloadProgress, nullptr, nullptr);
    if (!transfer->failure) {
        drain(raw, *transfer);  // whatever came with the end of the answer
    }

    if (transfer->failure) {
        throw HttpDownloadError(*transfer->failure);
    }
    if (const std::optional<QString> timeout = HttpSession::timeoutOf(raw)) {
        throw HttpDownloadError(*timeout);
    }
    const QVariant status = raw->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (status.isValid() && !isSuccessStatus(status)) {
        throw HttpDownloadError(QStringLiteral("Download failed with HTTP status %1").arg(status.toInt()));
    }
    if (!status.isValid() || raw->error() != QNetworkReply::NoError) {
        const QString text = raw->errorString();
        throw HttpDownloadError(text.isEmpty() ? QStringLiteral("no HTTP answer") : text);
    }
    if (!transfer->file.commit()) {
        throw HttpDownloadError(QStringLiteral("Cannot save %1: %2").arg(targetPath, transfer->file.errorString()));
    }
}
