#pragma once

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QString>

#include <optional>

// Response headers: lower-case names with their values, in arrival order.
class HttpHeaders
{
public:
    void append(QString lowerCaseName, QString value) { _entries.append({std::move(lowerCaseName), std::move(value)}); }
    std::optional<QString> value(const QString &lowerCaseName) const;
    const QList<QPair<QString, QString>> &entries() const { return _entries; }

private:
    QList<QPair<QString, QString>> _entries;
};

// A whole HTTP answer as the request primitives hand it back.
struct HttpResponse
{
    int statusCode = 0;
    HttpHeaders headers;
    QByteArray bodyBytes;
    QString body;  // bodyBytes decoded by decodeHttpBody
};

// Decodes a body by the charset named in its Content-Type; without one (or
// with one this system does not know) application/json is read as UTF-8
// and anything else as Latin-1. Malformed sequences become U+FFFD.
QString decodeHttpBody(const QByteArray &bytes, const std::optional<QString> &contentType);

// A size in bytes for messages: whole GiB, MiB or KiB when it is one
// ("8 MiB", "2 GiB"), else "<n> bytes".
QString sizeNotation(qint64 bytes);
