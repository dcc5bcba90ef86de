#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// What became of a task run to its end in a test: its value, or the text
// of the exception it ended with, or that it did not finish in time.
template<class T>
struct TaskOutcome
{
    std::optional<T> value;
    std::optional<QString> error;
    bool timedOut = false;

    bool ok() const { return !error && !timedOut; }
};

template<>
struct TaskOutcome<void>
{
    bool finished = false;
    std::optional<QString> error;
    bool timedOut = false;

    bool ok() const { return !error && !timedOut; }
};

namespace task_runner_detail {

// What a run shares with its coroutine. The coroutine may outlive the run
// (it times out, the test goes on, the task ends later): it holds this
// state, not the run's stack frame, and quits the loop only while the run
// still waits in it.
template<class T>
struct RunState
{
    TaskOutcome<T> outcome;
    bool done = false;
    QEventLoop *loop = nullptr;
};

template<class T>
QCoro::Task<> capture(QCoro::Task<T> task, std::shared_ptr<RunState<T>> state)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            state->outcome.finished = true;
        } else {
            state->outcome.value.emplace(co_await std::move(task));
        }
    } catch (const std::exception &error) {
        state->outcome.error = QString::fromUtf8(error.what());
    } catch (...) {
        state->outcome.error = QStringLiteral("unknown exception");
    }
    state->done = true;
    if (state->loop) {
        state->loop->quit();
    }
}

} // namespace task_runner_detail

// Runs the event loop until the task ends or the time-out passes. Unlike
// QCoro::waitFor, a task that throws does not hang the test: the error is
// returned for the test to assert on. A task that times out runs on; what
// it does later no longer reaches the returned outcome.
template<class T>
TaskOutcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    auto state = std::make_shared<task_runner_detail::RunState<T>>();
    task_runner_detail::capture(std::move(task), state);
    if (!state->done) {
        QEventLoop loop;
        state->loop = &loop;
        QTimer::singleShot(timeout, &loop, [&loop, &state] {
            state->outcome.timedOut = true;
            loop.quit();
        });
        loop.exec();
        state->loop = nullptr;
    }
    // Moved out (T may be move-only); a task that timed out and ends later
    // writes into the moved-from state, which nobody reads.
    return std::move(state->outcome);
}
