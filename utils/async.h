#pragma once

#include <QCoro/QCoroTask>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QString>

#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

// Starts a task without awaiting it. The task runs on; if it fails, the
// failure is written to the application log (or the console before the log
// exists) instead of vanishing with the dropped task.
void launchDetached(QCoro::Task<> task, QString what);

// Starts a task on behalf of an owner (a view) without awaiting it. A
// failure is logged as launchDetached logs it, whether or not the owner is
// still there. The continuation, if given, runs with the task's value only
// while the owner exists: a task that ends after its owner was destroyed
// changes nothing. The task itself runs on either way; a member coroutine
// of the owner checks a QPointer to it after each co_await.
void launchFor(QObject *owner, QCoro::Task<> task, QString what, std::function<void()> then = {});

template<class T>
void launchFor(QObject *owner, QCoro::Task<T> task, QString what, std::type_identity_t<std::function<void(T)>> then);

// Awaitable: waits until the object emits the signal or is destroyed,
// whichever comes first, and yields true when the signal came. (A plain
// co_await on a signal never ends once its object is gone.) The awaiting
// coroutine resumes from the event loop, never inside the signal or the
// object's destructor.
class SignalOrDestroyed
{
public:
    template<class Object, class Signal>
    SignalOrDestroyed(Object *object, Signal signal);
    ~SignalOrDestroyed();

    SignalOrDestroyed(SignalOrDestroyed &&) = default;
    SignalOrDestroyed &operator=(SignalOrDestroyed &&) = delete;

    bool await_ready() const noexcept { return _state->ended; }
    void await_suspend(std::coroutine_handle<> awaiting) noexcept { _state->awaiting = awaiting; }
    bool await_resume() const noexcept { return _state->bySignal; }

private:
    struct State : std::enable_shared_from_this<State>
    {
        bool ended = false;
        bool bySignal = false;
        std::coroutine_handle<> awaiting;
        QMetaObject::Connection signalConnection;
        QMetaObject::Connection destroyedConnection;

        void end(bool signalled);
        void disconnect();
    };

    std::shared_ptr<State> _state;
};

// ---- implementation -------------------------------------------------------

namespace async_detail {

// Writes "ERROR: <what>: <message>" for a task's failure.
void logFailure(const QString &what, std::exception_ptr failure);

template<class T, class Then>
QCoro::Task<> runFor(QPointer<QObject> owner, QCoro::Task<T> task, QString what, Then then)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            if (owner && then) {
                then();
            }
        } else {
            T value = co_await std::move(task);
            if (owner && then) {
                then(std::move(value));
            }
        }
    } catch (...) {
        logFailure(what, std::current_exception());
    }
}

} // namespace async_detail

template<class T>
void launchFor(QObject *owner, QCoro::Task<T> task, QString what, std::type_identity_t<std::function<void(T)>> then)
{
    // The returned task is dropped on purpose: the coroutine runs on and
    // frees itself when it ends.
    async_detail::runFor(QPointer<QObject>(owner), std::move(task), std::move(what), std::move(then));
}

template<class Object, class Signal>
SignalOrDestroyed::SignalOrDestroyed(Object *object, Signal signal) : _state(std::make_shared<State>())
{
    if (!object) {
        _state->ended = true;
        return;
    }
    const std::weak_ptr<State> state = _state;
    _state->signalConnection = QObject::connect(object, signal, [state] {
        if (const auto alive = state.lock()) {
            alive->end(true);
        }
    });
    _state->destroyedConnection = QObject::connect(object, &QObject::destroyed, [state] {
        if (const auto alive = state.lock()) {
            alive->end(false);
        }
    });
}
