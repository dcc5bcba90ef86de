#pragma once

#include <QString>

#include <exception>

// The text of a failure for a log line or a notice: what() of a standard
// exception, "unknown error" for anything else.
QString exceptionText(std::exception_ptr failure);
QString exceptionText(const std::exception &error);
