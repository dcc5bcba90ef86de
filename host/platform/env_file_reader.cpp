#include "host/platform/env_file_reader.h"

#include <QFile>

#include <stdexcept>

namespace {

bool isQuote(QChar c)
{
    return c == QLatin1Char('\'') || c == QLatin1Char('"');
}

bool isNameStart(QChar c)
{
    return (c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z'))
        || c == QLatin1Char('_');
}

bool isNameChar(QChar c)
{
    return isNameStart(c) || (c >= QLatin1Char('0') && c <= QLatin1Char('9'));
}

// Removes a trailing comment: the first "#" whose rest of the line holds no
// quote character, and everything after it.
QString stripComment(const QString &line)
{
    qsizetype lastQuote = -1;
    for (qsizetype i = line.size() - 1; i >= 0; --i) {
        if (isQuote(line.at(i))) {
            lastQuote = i;
            break;
        }
    }
    const qsizetype hash = line.indexOf(QLatin1Char('#'), lastQuote + 1);
    return hash < 0 ? line : line.left(hash);
}

// A leading "export " in front of the key is a shell habit, not part of it.
QString stripExport(const QString &key)
{
    qsizetype i = 0;
    while (i < key.size() && key.at(i) == QLatin1Char(' ')) {
        ++i;
    }
    const QLatin1String keyword("export ");
    if (key.mid(i, keyword.size()) == keyword) {
        return key.mid(i + keyword.size());
    }
    return key;
}

// The characters still allowed to come from expanding references in the
// rest of the file, and the key whose value is being read.
struct Expansion
{
    qsizetype budget = EnvFileReader::maxExpandedLength;
    QString key;

    // Appends the value of a reference, or throws when the file's
    // references would exceed the limit (values referring to doubled values
    // grow exponentially from a few hundred bytes).
    void append(QString &out, const QString &referenced)
    {
        if (referenced.size() > budget) {
            throw std::runtime_error(
                QStringLiteral("The references in the value of %1 expand to more than %2 characters in this file")
                    .arg(key)
                    .arg(EnvFileReader::maxExpandedLength)
                    .toStdString());
        }
        budget -= referenced.size();
        out += referenced;
    }
};

// Replaces $NAME and ${NAME} with earlier entries of the same file (or with
// nothing), and \$ with a plain dollar sign.
QString interpolate(const QString &value, const QHash<QString, QString> &earlier, Expansion &expansion)
{
    QString out;
    out.reserve(value.size());
    const qsizetype n = value.size();
    qsizetype i = 0;
    while (i < n) {
        const QChar c = value.at(i);
        if (c == QLatin1Char('\\') && i + 1 < n && value.at(i + 1) == QLatin1Char('$')) {
            out += QLatin1Char('$');
            i += 2;
            continue;
        }
        if (c == QLatin1Char('$') && i + 1 < n) {
            qsizetype start = i + 1;
            const bool braced = value.at(start) == QLatin1Char('{');
            if (braced) {
                ++start;
            }
            if (start < n && isNameStart(value.at(start))) {
                qsizetype end = start + 1;
                while (end < n && isNameChar(value.at(end))) {
                    ++end;
                }
                if (!braced) {
                    expansion.append(out, earlier.value(value.mid(start, end - start)));
                    i = end;
                    continue;
                }
                if (end < n && value.at(end) == QLatin1Char('}')) {
                    expansion.append(out, earlier.value(value.mid(start, end - start)));
                    i = end + 1;
                    continue;
                }
            }
        }
        out += c;
        ++i;
    }
    return out;
}

// The position of the quote that closes a value opened by the quote at 0:
// the first same quote, not behind a backslash, with at least one
// character between the two; -1 when there is none.
qsizetype closingQuote(const QString &value)
{
    const QChar quote = value.at(0);
    for (qsizetype i = 2; i < value.size(); ++i) {
        if (value.at(i) == quote && value.at(i - 1) != QLatin1Char('\\')) {
            return i;
        }
    }
    return -1;
}

QString parseValue(const QString &raw, const QHash<QString, QString> &earlier, Expansion &expansion)
{
    const QString value = raw.trimmed();
    if (!value.isEmpty() && isQuote(value.at(0))) {
        const qsizetype close = closingQuote(value);
        if (close > 0) {
            QString inner = value.mid(1, close - 1);
            if (value.at(0) == QLatin1Char('\'')) {
                return inner.replace(QLatin1String("\\'"), QLatin1String("'"));
            }
            inner.replace(QLatin1String("\\\""), QLatin1String("\""));
            inner.replace(QLatin1String("\\n"), QLatin1String("\n"));
            return interpolate(inner, earlier, expansion);
        }
    }
    const qsizetype hash = value.indexOf(QLatin1Char('#'));
    const QString unquoted = (hash < 0 ? value : value.left(hash)).trimmed();
    return interpolate(unquoted, earlier, expansion);
}

} // namespace

EnvFileReader::Entries EnvFileReader::parse(const QString &text)
{
    Entries entries;
    QHash<QString, QString> seen;
    Expansion expansion;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString &rawLine : lines) {
        const QString line = stripComment(rawLine).trimmed();
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (line.isEmpty() || equals < 0) {
            continue;
        }
        const QString key = stripExport(line.left(equals)).trimmed();
        if (key.isEmpty() || seen.contains(key)) {
            continue;
        }
        expansion.key = key;
        const QString value = parseValue(line.mid(equals + 1), seen, expansion);
        seen.insert(key, value);
        entries.append({key, value});
    }
    return entries;
}

void EnvFileReader::load(const QString &path)
{
    _entries.clear();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(QStringLiteral("Cannot open %1: %2").arg(path, file.errorString()).toStdString());
    }
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()).toStdString());
    }
    if (bytes.isEmpty()) {
        throw std::runtime_error(QStringLiteral("%1 is empty").arg(path).toStdString());
    }
    for (const auto &[key, value] : parse(QString::fromUtf8(bytes))) {
        _entries.insert(key, value);
    }
}
