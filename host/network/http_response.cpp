#include "host/network/http_response.h"

#include <utility>

#include <QStringDecoder>

std::optional<QString> HttpHeaders::value(const QString &lowerCaseName) const
{
    for (const auto &[name, value] : _entries) {
        if (name == lowerCaseName) {
            return value;
        }
    }
    return std::nullopt;
}

namespace {

// The media type (lower case, without parameters) and the charset parameter.
std::pair<QString, std::optional<QString>> parseContentType(const QString &contentType)
{
    const QStringList pieces = contentType.split(QLatin1Char(';'));
    const QString mediaType = pieces.value(0).trimmed().toLower();
    for (qsizetype i = 1; i < pieces.size(); ++i) {
        const QString parameter = pieces[i].trimmed();
        const qsizetype equals = parameter.indexOf(QLatin1Char('='));
        if (equals <= 0) {
            continue;
        }
        if (parameter.left(equals).trimmed().compare(QLatin1String("charset"), Qt::CaseInsensitive) == 0) {
            QString charset = parameter.mid(equals + 1).trimmed();
            if (charset.size() >= 2 && charset.startsWith(QLatin1Char('"')) && charset.endsWith(QLatin1Char('"'))) {
                charset = charset.mid(1, charset.size() - 2);
            }
            return {mediaType, charset};
        }
    }
    return {mediaType, std::nullopt};
}

} // namespace

QString decodeHttpBody(const QByteArray &bytes, const std::optional<QString> &contentType)
{
    const auto [mediaType, charset] = parseContentType(contentType.value_or(QString()));
    if (charset) {
        QStringDecoder decoder(charset->toLatin1().constData());
        if (decoder.isValid()) {
            return decoder.decode(bytes);
        }
    }
    if (mediaType == QLatin1String("application/json")) {
        return QString::fromUtf8(bytes);
    }
    return QString::fromLatin1(bytes);
}

QString sizeNotation(qint64 bytes)
{
    static constexpr std::pair<qint64, const char *> units[] = {{1LL << 30, "GiB"}, {1LL << 20, "MiB"}, {1LL << 10, "KiB"}};
    for (const auto &[unit, name] : units) {
        if (bytes >= unit && bytes % unit == 0) {
            return QStringLiteral("%1 %2").arg(bytes / unit).arg(QLatin1String(name));
        }
    }
    return QStringLiteral("%1 bytes").arg(bytes);
}
