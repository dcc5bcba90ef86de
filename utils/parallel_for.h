#pragma once

#include <QThread>
#include <QtGlobal>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

// Calls work(index, state) for every index in [0, count) on the calling
// thread and on helper threads, one fewer than the processor has cores (at
// most one per index), which take the indexes in turn; each thread has its
// own State, default-constructed. Returns when every call has returned.
//
// For pure computation only: work must not touch QObjects, the log or
// anything another call changes, and must not throw (a throw ends the
// program).
template<typename State, typename Work>
void parallelFor(qsizetype count, Work work)
{
    std::atomic<qsizetype> next{0};
    const auto drain = [&]() noexcept {
        State state;
        for (qsizetype index = next.fetch_add(1, std::memory_order_relaxed); index < count;
             index = next.fetch_add(1, std::memory_order_relaxed)) {
            work(index, state);
        }
    };
    const qsizetype helpers = std::min<qsizetype>(QThread::idealThreadCount() - 1, count - 1);
    std::vector<std::jthread> threads;
    threads.reserve(size_t(std::max<qsizetype>(helpers, 0)));
    for (qsizetype i = 0; i < helpers; ++i) {
        threads.emplace_back(drain);
    }
    drain();
    // The helpers are joined as they go out of scope.
}
