#pragma once

#include <QCoro/QCoroTask>
#include <QNetworkAccessManager>
#include <QString>
#include <QUrl>

#include <functional>
#include <stdexcept>

// A download that did not deliver the whole body into its file.
class HttpDownloadError : public std::runtime_error
{
public:
    explicit HttpDownloadError(const QString &message) : std::runtime_error(message.toStdString()) {}
};

// The largest download taken unless the caller says otherwise.
inline constexpr qint64 defaultMaxDownloadBytes = 2LL * 1024 * 1024 * 1024;

// Downloads the URL with a GET into the file at targetPath, writing the
// bytes as they arrive: the body is never held in memory as a whole. They
// go to a temporary file beside the target, which becomes the target only
// when the whole body has arrived with a status from 200 to 299; on any
// failure it is removed, so nothing that looks complete is left behind.
//
// onProgress gets (bytes received, total bytes) as the network layer
// reports them; the total is -1 when the answer did not announce a length.
//
// The body may hold at most maxBytes, and never more than the length the
// answer announced: a download that announces more, or sends more, is
// stopped there and its partial file removed.
//
// Fails with HttpDownloadError: a transport failure (including an answer
// cut off before its end) with the network layer's text; a limit of the
// shared session (head size, answer time, silence) with its text; another
// status as
// "Download failed with HTTP status <code>"; a body past the limit as
// "Download larger than <limit>", past its announced length as "Download
// larger than its announced length of <n> bytes", short of it as "Download
// shorter than its announced length of <n> bytes (<m> received)"; a file
// failure with the path and the system's text.
//
// Completes with the length of the saved file, which is the announced
// length when the answer announced one.
QCoro::Task<qint64> downloadToFile(QNetworkAccessManager &session, QUrl url, QString targetPath,
                                   std::function<void(qint64 received, qint64 total)> onProgress,
                                   qint64 maxBytes = defaultMaxDownloadBytes);
