#pragma once

#include <QByteArray>
#include <QString>

// Bytes from the operating system's cryptographically secure generator
// (OpenSSL's RAND_bytes on Linux, BCryptGenRandom on Windows). Throws std::runtime_error when it cannot deliver.
QByteArray secureRandomBytes(int count);

// A random version-4 UUID in canonical lowercase form (36 characters,
// 8-4-4-4-12 hexadecimal digits with hyphens), drawn from the same generator
// as secureRandomBytes (taken from it in blocks of 4 KB).
QString randomUuidV4();
