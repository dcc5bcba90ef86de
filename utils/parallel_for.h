#pragma once

#include <QThread>
#include <QThreadPool>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <condition_variable>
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
