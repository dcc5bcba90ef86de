#include "support/task_runner.h"

#include <QCoro/QCoroTimer>
#include <QElapsedTimer>
#include <QtTest>

#include <stdexcept>

namespace {

QCoro::Task<int> answerAfter(std::chrono::milliseconds delay, int value)
{
    co_await QCoro::sleepFor(delay);
    co_return value;
}

QCoro::Task<> failAfter(std::chrono::milliseconds delay)
{
    co_await QCoro::sleepFor(delay);
    throw std::runtime_error("it broke");
}

} // namespace

class TestTaskRunner : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void outcomes()
    {
        const auto value = runTask(answerAfter(std::chrono::milliseconds(5), 42));
        QVERIFY(value.ok());
        QCOMPARE(value.value.value_or(0), 42);

        const auto failure = runTask(failAfter(std::chrono::milliseconds(5)));
        QVERIFY(!failure.ok());
        QVERIFY(!failure.finished);
        QCOMPARE(failure.error.value_or(QString()), QStringLiteral("it broke"));

        const auto late = runTask(answerAfter(std::chrono::seconds(5), 1), std::chrono::milliseconds(20));
        QVERIFY(late.timedOut);
        QVERIFY(!late.value);
    }

    // A task that timed out ends later, while the next run waits: it must
    // neither end that run early nor write into it.
    void timedOutTaskDoesNotDisturbTheNextRun()
    {
        const auto first = runTask(answerAfter(std::chrono::milliseconds(100), 1), std::chrono::milliseconds(10));
        QVERIFY(first.timedOut);

        QElapsedTimer clock;
        clock.start();
        const auto second = runTask(answerAfter(std::chrono::milliseconds(400), 2), std::chrono::seconds(5));
        QVERIFY2(second.ok(), second.timedOut ? "timed out" : qPrintable(second.error.value_or(QString())));
        QCOMPARE(second.value.value_or(0), 2);
        // The first task ends about 90 ms into this run. A coarse timer may
        // fire up to 5% early, so the 400 ms answer can come at 380 ms; well
        // above the first task's end either way.
        QVERIFY2(clock.elapsed() >= 300, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(first.value.value_or(0), 0);
    }
};

QTEST_GUILESS_MAIN(TestTaskRunner)
#include "tst_task_runner.moc"
