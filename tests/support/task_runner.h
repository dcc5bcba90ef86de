#pragma once

#include <QCoro/QCoroTask>
#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <chrono>
#include <exception>
#include <optional>
#include <type_traits>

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

template<class T>
QCoro::Task<> capture(QCoro::Task<T> task, TaskOutcome<T> *outcome, QEventLoop *loop, bool *done)
{
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->finished = true;
        } else {
            outcome->value.emplace(co_await std::move(task));
        }
    } catch (const std::exception &error) {
        outcome->error = QString::fromUtf8(error.what());
    } catch (...) {
        outcome->error = QStringLiteral("unknown exception");
    }
    *done = true;
    loop->quit();
}

} // namespace task_runner_detail

// Runs the event loop until the task ends or the time-out passes. Unlike
// QCoro::waitFor, a task that throws does not hang the test: the error is
// returned for the test to assert on.
template<class T>
TaskOutcome<T> runTask(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    TaskOutcome<T> outcome;
    QEventLoop loop;
    bool done = false;
    task_runner_detail::capture(std::move(task), &outcome, &loop, &done);
    if (!done) {
        QTimer::singleShot(timeout, &loop, [&] {
            outcome.timedOut = true;
            loop.quit();
        });
        loop.exec();
    }
    return outcome;
}
