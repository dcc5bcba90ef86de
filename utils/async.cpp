#include "utils/async.h"

#include "utils/app_logger.h"

#include <exception>

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (const std::exception &error) {
        alog.e(QStringLiteral("ERROR: %1: %2").arg(what, QString::fromUtf8(error.what())));
    } catch (...) {
        alog.e(QStringLiteral("ERROR: %1: unknown error").arg(what));
    }
}

} // namespace

void launchDetached(QCoro::Task<> task, QString what)
{
    // The returned task is dropped on purpose: the coroutine keeps running
    // and frees itself when it ends.
    guarded(std::move(task), std::move(what));
}
