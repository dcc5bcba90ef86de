#include "utils/parallel_for.h"

#include <QTest>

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
};

QTEST_GUILESS_MAIN(TestParallelFor)
#include "tst_parallel_for.moc"
