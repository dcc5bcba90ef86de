#pragma once

#include "host/network/http_response.h"

#include <QString>

#include <nlohmann/json.hpp>

// The notation in which log lines show decoded JSON and header maps:
// objects as "{key: value, key: value}", lists as "[a, b]", texts without
// quotes, an absent value as "null". Nesting deeper than maxDepth is shown
// as "..." so a hostile answer cannot exhaust the stack.
QString logNotation(const nlohmann::ordered_json &value);
QString logNotation(const HttpHeaders &headers);

// Whole milliseconds as seconds in plain decimal notation: the shortest form
// that reads back as the same number, with at least one digit after the
// point ("2.5", "3.0", "100000.0"), never an exponent.
QString secondsNotation(qint64 milliseconds);

// A text as a log line shows it: whole up to logExcerptMaxChars
// characters, else that much of its beginning followed by
// "... (<n> characters in all)", so one long answer cannot flood the log.
QString logExcerpt(const QString &text);

inline constexpr int logNotationMaxDepth = 64;
inline constexpr qsizetype logExcerptMaxChars = 16384;
