#include "host/platform/whole_file.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#include <stdexcept>

void readWholeFile(const QString &path, qint64 maxSize, QByteArray &content, qint64 &modifiedMs)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    if (QFileInfo(path).isDir()) {
        throw std::runtime_error("Not a regular file");
    }
    modifiedMs = file.fileTime(QFileDevice::FileModificationTime).toMSecsSinceEpoch();
    const qint64 size = file.size();
    if (size > maxSize) {
        throw std::runtime_error("The file is too large");
    }
    // One byte more than the size tells a file that grew meanwhile.
    content.resize(size + 1);
    const qint64 read = file.read(content.data(), size + 1);
    if (read < 0) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    content.resize(read);
    if (read > maxSize) {
        throw std::runtime_error("The file is too large");
    }
}
