#include "utils/parallel_for.h"

#include <QDeadlineTimer>
#include <QTest>
#include <QThreadPool>

#include <algorithm>

#include <atomic>
#include <thread>
#include <vector>

class TestParallelFor : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // Every index is worked on exactly once, whatever the count, and all
    // work is done when the call returns.
    void everyIndexExactlyOnce_data()
    {
        QTest::addColumn<int>("count");
        QTest::newRow("none") << 0;
        QTest::newRow("one") << 1;
        QTest::newRow("two") << 2;
        QTest::newRow("many") << 10000;
    }

    void everyIndexExactlyOnce()
    {
        QFETCH(int, count);
        std::vector<std::atomic<int>> calls(static_cast<size_t>(count));
        parallelFor<int>(count, [&](qsizetype index, int &) noexcept { calls[size_t(index)].fetch_add(1); });
        for (int i = 0; i < count; ++i) {
            QVERIFY2(calls[size_t(i)].load() == 1, qPrintable(QStringLiteral("index %1: %2 calls").arg(i).arg(calls[size_t(i)].load())));
        }
    }

    // A state belongs to one thread: its working memory is never shared.
    void eachThreadHasItsOwnState()
    {
        std::atomic<int> foreign{0};
        std::atomic<int> total{0};
        struct State
        {
            std::thread::id owner = std::this_thread::get_id();
        };
        parallelFor<State>(5000, [&](qsizetype, State &state) noexcept {
            total.fetch_add(1);
            if (state.owner != std::this_thread::get_id()) {
                foreign.fetch_add(1);
            }
        });
        QCOMPARE(total.load(), 5000);
        QCOMPARE(foreign.load(), 0);
    }

    // The helper threads are made once and kept: with more calls than the
    // pool has threads, some helper thread serves two calls or more, where
    // threads started and joined for every call would serve one each.
    void helperThreadsAreKeptBetweenCalls()
    {
        static thread_local int callsServed = 0;
        const std::thread::id caller = std::this_thread::get_id();
        int mostCallsOnAHelper = 0;
        const int calls = QThreadPool::globalInstance()->maxThreadCount() + 1;
        for (int call = 0; call < calls; ++call) {
            // Index 0 waits until another thread has taken index 1, so a
            // helper surely works in every call.
            std::atomic<bool> secondTaken{false};
            std::atomic<int> helperCalls{0};
            struct Counted
            {
                bool done = false;
            };
            parallelFor<Counted>(
                2,
                [&](qsizetype index, Counted &counted) noexcept {
                    if (std::this_thread::get_id() != caller && !counted.done) {
                        counted.done = true;
                        helperCalls.store(++callsServed);
                    }
                    if (index == 1) {
                        secondTaken.store(true);
                        return;
                    }
                    QDeadlineTimer deadline(10000);
                    while (!secondTaken.load() && !deadline.hasExpired()) {
                        std::this_thread::yield();
                    }
                },
                2);
            QVERIFY2(secondTaken.load(), "no helper thread took part");
            mostCallsOnAHelper = std::max(mostCallsOnAHelper, helperCalls.load());
        }
        QVERIFY2(mostCallsOnAHelper >= 2, qPrintable(QStringLiteral("%1 calls, at most %2 on one helper thread")
                                                          .arg(calls)
                                                          .arg(mostCallsOnAHelper)));
    }

    // The work runs alongside the caller: it can wait for something the
    // caller does after starting it, and wait() returns once it is done.
    void poolCallRunsAlongsideTheCaller()
    {
        std::atomic<bool> callerWentOn{false};
        bool sawCaller = false;
        bool done = false;
        PoolCall call([&] {
            QDeadlineTimer deadline(10000);
            while (!callerWentOn.load() && !deadline.hasExpired()) {
                std::this_thread::yield();
            }
            sawCaller = callerWentOn.load();
            done = true;
        });
        callerWentOn.store(true);
        call.wait();
        QVERIFY(done);
        QVERIFY2(sawCaller, "the work did not run while the caller went on");
    }

    // With no thread of the pool free, the work runs at once on the
    // calling thread instead of waiting for one.
    void poolCallWithABusyPoolRunsAtOnce()
    {
        QThreadPool *pool = QThreadPool::globalInstance();
        std::atomic<bool> release{false};
        std::atomic<int> occupied{0};
        const int threads = pool->maxThreadCount();
        for (int i = 0; i < threads; ++i) {
            pool->start([&] {
                occupied.fetch_add(1);
                QDeadlineTimer deadline(10000);
                while (!release.load() && !deadline.hasExpired()) {
                    std::this_thread::yield();
                }
            });
        }
        QDeadlineTimer deadline(10000);
        while (occupied.load() < threads && !deadline.hasExpired()) {
            std::this_thread::yield();
        }
        std::thread::id ranOn;
        PoolCall call([&] { ranOn = std::this_thread::get_id(); });
        const std::thread::id ranBeforeWait = ranOn;
        release.store(true);
        call.wait();
        pool->waitForDone();
        QCOMPARE(ranBeforeWait, std::this_thread::get_id());
    }
};

QTEST_GUILESS_MAIN(TestParallelFor)
#include "tst_parallel_for.moc"
