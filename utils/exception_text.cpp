#include "utils/exception_text.h"

QString exceptionText(std::exception_ptr failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return exceptionText(error);
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

QString exceptionText(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}
