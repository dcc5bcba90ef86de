#pragma once

#include <coroutine>
#include <exception>
#include <memory>
#include <vector>

// The result of one piece of work that several coroutines may await while
// it runs: each waiter resumes when the work finishes, with its value or
// its error. Whoever runs the work sets value or error, then finish().
// Held by shared_ptr so a waiter keeps it alive.
template<class T>
class OneShot
{
public:
    bool done = false;
    T value{};
    std::exception_ptr error;

    void finish()
    {
        done = true;
        const std::vector<std::coroutine_handle<>> resuming = std::move(_waiting);
        _waiting.clear();
        for (const std::coroutine_handle<> handle : resuming) {
            handle.resume();
        }
    }

    struct Awaiter
    {
        std::shared_ptr<OneShot> shot;

        bool await_ready() const noexcept { return shot->done; }
        void await_suspend(std::coroutine_handle<> handle) { shot->_waiting.push_back(handle); }
        T await_resume() const
        {
            if (shot->error) {
                std::rethrow_exception(shot->error);
            }
            return shot->value;
        }
    };

private:
    std::vector<std::coroutine_handle<>> _waiting;
};
