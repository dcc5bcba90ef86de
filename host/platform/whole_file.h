#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>

// Reads a whole regular file with one open, one query of its size and
// last-modified time, and reads into `content` (reused, so a caller reading
// many files in turn keeps one buffer). `modifiedMs` gets the last-modified
// time in milliseconds since the epoch. A file of more than maxSize bytes,
// or one that grew past it while it was read, is refused, as is anything
// that is not a regular file (opening a FIFO does not block). Throws
// std::runtime_error with the reason on failure. Safe on any thread.
void readWholeFile(const QString &path, qint64 maxSize, QByteArray &content, qint64 &modifiedMs);
