#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"
#include "utils/async.h"

#include <QCoro/QCoroSignal>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <stdexcept>

namespace {

const QString errorMark = QStringLiteral("\u26D4 ");

// Answers, or fails, once the gate's timer fires.
QCoro::Task<int> answerLater(QTimer *gate, bool fails)
{
    co_await qCoro(gate, &QTimer::timeout);
    if (fails) {
        throw std::runtime_error("the service said no");
    }
    co_return 7;
}

QCoro::Task<> finishLater(QTimer *gate, bool fails)
{
    auto answer = answerLater(gate, fails);
    co_await std::move(answer);
}

bool deleteReturned = false;

// Awaits the end of the timer and notes whether it resumed only after the
// deletion had returned.
QCoro::Task<std::pair<bool, bool>> awaitEnd(QTimer *timer)
{
    const bool bySignal = co_await SignalOrDestroyed(timer, &QTimer::timeout);
    co_return std::make_pair(bySignal, deleteReturned);
}

} // namespace

class TestAsync : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
    }

    void launchForOwner_data()
    {
        QTest::addColumn<bool>("ownerKept");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<bool>("withValue");

        for (const bool withValue : {true, false}) {
            const char *kind = withValue ? "value" : "void";
            QTest::addRow("%s, owner kept, succeeds", kind) << true << false << withValue;
            QTest::addRow("%s, owner kept, fails", kind) << true << true << withValue;
            QTest::addRow("%s, owner gone, succeeds", kind) << false << false << withValue;
            QTest::addRow("%s, owner gone, fails", kind) << false << true << withValue;
        }
    }

    void launchForOwner()
    {
        QFETCH(bool, ownerKept);
        QFETCH(bool, fails);
        QFETCH(bool, withValue);

        LogTail log;
        log.mark();
        auto *owner = new QObject();
        int continuations = 0;
        QTimer gate;
        gate.setSingleShot(true);
        // The continuation touches its owner, as a view's does.
        if (withValue) {
            launchFor(owner, answerLater(&gate, fails), QStringLiteral("asking"), [owner, &continuations](int value) {
                owner->setProperty("answer", value);
                ++continuations;
            });
        } else {
            launchFor(owner, finishLater(&gate, fails), QStringLiteral("asking"), [owner, &continuations] {
                owner->setProperty("answer", 1);
                ++continuations;
            });
        }
        if (!ownerKept) {
            delete owner;
        }
        // The answer comes; what follows from it has run once the events it
        // posted are handled.
        QSignalSpy answered(&gate, &QTimer::timeout);
        gate.start(0);
        QVERIFY(answered.wait());
        QVERIFY(postedEventsHandled());

        QCOMPARE(continuations, ownerKept && !fails ? 1 : 0);
        if (ownerKept) {
            QCOMPARE(owner->property("answer").toInt(), fails ? 0 : (withValue ? 7 : 1));
            delete owner;
        }
        // A failure is logged whether or not the owner is still there.
        const QStringList expected =
            fails ? QStringList{errorMark + QStringLiteral("ERROR: asking: the service said no")} : QStringList();
        QCOMPARE(log.lines(), expected);
    }

    void signalOrDestroyed_data()
    {
        QTest::addColumn<bool>("destroy");
        QTest::newRow("signal") << false;
        QTest::newRow("destroyed first") << true;
    }

    void signalOrDestroyed()
    {
        QFETCH(bool, destroy);

        deleteReturned = false;
        auto *timer = new QTimer();
        timer->setSingleShot(true);
        auto waiting = awaitEnd(timer);
        if (destroy) {
            delete timer;
            deleteReturned = true;
        } else {
            timer->start(10);
        }
        const auto outcome = runTask(std::move(waiting), std::chrono::seconds(2));
        QVERIFY2(outcome.ok(), outcome.timedOut ? "never resumed" : "failed");
        QCOMPARE(outcome.value->first, !destroy);
        if (destroy) {
            // Resumed from the event loop, not inside the destructor.
            QVERIFY(outcome.value->second);
        } else {
            // A later destruction does not resume the finished wait again.
            delete timer;
            QVERIFY(postedEventsHandled());
        }
    }

    void signalOrDestroyedOfNothingIsReady()
    {
        const auto outcome = runTask(awaitEnd(nullptr), std::chrono::seconds(1));
        QVERIFY(outcome.ok());
        QCOMPARE(outcome.value->first, false);
    }

private:
    QTemporaryDir _root;
};

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
