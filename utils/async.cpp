#include "utils/async.h"

#include "utils/app_logger.h"
#include "utils/exception_text.h"

#include <QCoreApplication>

#include <exception>

void async_detail::logFailure(const QString &what, std::exception_ptr failure)
{
    alog.e(QStringLiteral("ERROR: %1: %2").arg(what, exceptionText(failure)));
}

namespace {

QCoro::Task<> guarded(QCoro::Task<> task, QString what)
{
    try {
        co_await std::move(task);
    } catch (...) {
        async_detail::logFailure(what, std::current_exception());
    }
}

} // namespace

void launchDetached(QCoro::Task<> task, QString what)
{
    // The returned task is dropped on purpose: the coroutine keeps running
    // and frees itself when it ends.
    guarded(std::move(task), std::move(what));
}

void launchFor(QObject *owner, QCoro::Task<> task, QString what, std::function<void()> then)
{
    async_detail::runFor(QPointer<QObject>(owner), std::move(task), std::move(what), std::move(then));
}

SignalOrDestroyed::~SignalOrDestroyed()
{
    if (_state) {  // not moved from
        _state->disconnect();
        _state->awaiting = {};
    }
}

void SignalOrDestroyed::State::disconnect()
{
    QObject::disconnect(signalConnection);
    QObject::disconnect(destroyedConnection);
}

void SignalOrDestroyed::State::end(bool signalled)
{
    if (ended) {
        return;
    }
    ended = true;
    bySignal = signalled;
    disconnect();
    if (!awaiting) {
        return;
    }
    // Resume from the event loop: the signal's emitter (or the object being
    // destroyed) is still on the stack here. The awaiter may be gone by
    // then, together with its coroutine.
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [state = weak_from_this()] {
            if (const auto alive = state.lock(); alive && alive->awaiting) {
                std::exchange(alive->awaiting, {}).resume();
            }
        },
        Qt::QueuedConnection);
}
