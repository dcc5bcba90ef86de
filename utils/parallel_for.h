#pragma once

#include <QThread>
#include <QThreadPool>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

// Calls work(index, state) for every index in [0, count) on the calling
// thread and on helper threads, which take the indexes in turn; each
// thread has its own State, default-constructed. Returns when every call
// has returned.
//
// The helpers come from the process's one thread pool, whose threads are
// made once and kept between calls: at most threads - 1 of them (and at
// most one per index), and only those the pool has free at once, so a busy
// pool never holds the call up (the calling thread then does the rest).
//
// For pure computation only: work must not touch QObjects, the log or
// anything another call changes, and must not throw (a throw ends the
// program).
template<typename State, typename Work>
void parallelFor(qsizetype count, Work work, int threads = QThread::idealThreadCount())
{
    std::atomic<qsizetype> next{0};
    const auto drain = [&]() noexcept {
        State state;
        for (qsizetype index = next.fetch_add(1, std::memory_order_relaxed); index < count;
             index = next.fetch_add(1, std::memory_order_relaxed)) {
            work(index, state);
        }
    };
    std::mutex mutex;
    std::condition_variable finished;
    int running = 0;
    const qsizetype helpers = std::min<qsizetype>(qsizetype(threads) - 1, count - 1);
    QThreadPool *const pool = QThreadPool::globalInstance();
    for (qsizetype i = 0; i < helpers; ++i) {
        {
            const std::lock_guard lock(mutex);
            ++running;
        }
        const bool started = pool->tryStart([&]() noexcept {
            drain();
            // Notified under the lock: the caller cannot return (and end
            // the life of what this refers to) before it is released.
            const std::lock_guard lock(mutex);
            --running;
            finished.notify_all();
        });
        if (!started) {
            const std::lock_guard lock(mutex);
            --running;
            break;
        }
    }
    drain();
    std::unique_lock lock(mutex);
    finished.wait(lock, [&] { return running == 0; });
}

// Runs work once on a thread of the process's thread pool, or on the
// calling thread at once when the pool has no thread free, so that the
// calling thread can do something else (serve its event loop) meanwhile.
// wait() returns when work has returned; so does the destructor, so work
// may refer to what lives as long as this object. The same rules as for
// parallelFor apply to work.
class PoolCall
{
public:
    explicit PoolCall(std::function<void()> work) : _state(std::make_shared<State>())
    {
        _state->work = std::move(work);
        const bool started = QThreadPool::globalInstance()->tryStart([state = _state]() noexcept {
            state->work();
            const std::lock_guard lock(state->mutex);
            state->finished = true;
            state->done.notify_all();
        });
        if (!started) {
            _state->work();
            _state->finished = true;
        }
    }
    ~PoolCall() { wait(); }
    PoolCall(const PoolCall &) = delete;
    PoolCall &operator=(const PoolCall &) = delete;

    void wait()
    {
        std::unique_lock lock(_state->mutex);
        _state->done.wait(lock, [this] { return _state->finished; });
    }

private:
    struct State
    {
        std::function<void()> work;
        std::mutex mutex;
        std::condition_variable done;
        bool finished = false;
    };
    std::shared_ptr<State> _state;
};
