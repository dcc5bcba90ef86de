#include "utils/log_notation.h"

#include <charconv>
#include <utility>

namespace {

void write(QString &out, const nlohmann::ordered_json &value, int depth)
{
    using Type = nlohmann::ordered_json::value_t;
    if (depth > logNotationMaxDepth) {
        out += QStringLiteral("...");
        return;
    }
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out += QStringLiteral("null");
        return;
    case Type::string:
        out += QString::fromStdString(value.get_ref<const std::string &>());
        return;
    case Type::object: {
        out += QLatin1Char('{');
        bool first = true;
        for (const auto &[key, item] : value.items()) {
            if (!first) {
                out += QStringLiteral(", ");
            }
            first = false;
            out += QString::fromStdString(key);
            out += QStringLiteral(": ");
            write(out, item, depth + 1);
        }
        out += QLatin1Char('}');
        return;
    }
    case Type::array: {
        out += QLatin1Char('[');
        bool first = true;
        for (const auto &item : value) {
            if (!first) {
                out += QStringLiteral(", ");
            }
            first = false;
            write(out, item, depth + 1);
        }
        out += QLatin1Char(']');
        return;
    }
    case Type::boolean:
    case Type::number_integer:
    case Type::number_unsigned:
    case Type::number_float:
    case Type::binary:
        out += QString::fromStdString(value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
        return;
    }
}

} // namespace

QString logNotation(const nlohmann::ordered_json &value)
{
    QString out;
    write(out, value, 0);
    return out;
}

QString logNotation(const HttpHeaders &headers)
{
    QString out = QStringLiteral("{");
    bool first = true;
    for (const auto &[name, value] : headers.entries()) {
        if (!first) {
            out += QStringLiteral(", ");
        }
        first = false;
        out += name + QStringLiteral(": ") + value;
    }
    out += QLatin1Char('}');
    return out;
}

QString secondsNotation(qint64 milliseconds)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, static_cast<double>(milliseconds) / 1000.0,
                                      std::chars_format::fixed);
    QString text = QString::fromLatin1(buffer, static_cast<qsizetype>(result.ptr - buffer));
    if (!text.contains(QLatin1Char('.'))) {
        text += QStringLiteral(".0");
    }
    return text;
}

QString logExcerpt(const QString &text)
{
    if (text.size() <= logExcerptMaxChars) {
        return text;
    }
    // Never half of a surrogate pair.
    const qsizetype cut = text.at(logExcerptMaxChars - 1).isHighSurrogate() ? logExcerptMaxChars - 1 : logExcerptMaxChars;
    return text.left(cut) + QStringLiteral("... (%1 characters in all)").arg(text.size());
}
