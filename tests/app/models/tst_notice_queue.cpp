#include "app/models/notice_queue.h"

#include <QSignalSpy>
#include <QStringList>
#include <QTest>

using namespace std::chrono_literals;

class TestNoticeQueue : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    // The texts queued at once are shown one after the other, in the order
    // given, and then none.
    void showsEachInTurn_data()
    {
        QTest::addColumn<QStringList>("texts");
        QTest::newRow("one") << QStringList{QStringLiteral("Signs point to yes.")};
        QTest::newRow("three") << QStringList{QStringLiteral("first"), QStringLiteral("second"),
                                              QStringLiteral("third")};
        QTest::newRow("the same twice") << QStringList{QStringLiteral("again"), QStringLiteral("again")};
    }

    void showsEachInTurn()
    {
        QFETCH(QStringList, texts);
        NoticeQueue queue(5ms);
        QStringList seen;
        connect(&queue, &NoticeQueue::changed, this, [&seen, &queue] {
            seen.append(queue.current().value_or(QString()));
        });

        for (const QString &text : std::as_const(texts)) {
            queue.show(text);
        }
        // The first at once; the others wait behind it.
        QCOMPARE(queue.current(), std::optional<QString>(texts.first()));
        QCOMPARE(queue.waiting(), int(texts.size()) - 1);

        QTRY_VERIFY(!queue.current());
        QCOMPARE(seen, texts + QStringList{QString()});
        QCOMPARE(queue.waiting(), 0);
    }

    // A notice on screen is timed anew when the duration changes: one that
    // would stay an hour goes once the duration is short.
    void aNewDurationRetimesTheNoticeShown()
    {
        NoticeQueue queue(1h);
        queue.show(QStringLiteral("long"));
        QCOMPARE(queue.current(), std::optional<QString>(QStringLiteral("long")));
        QSignalSpy changes(&queue, &NoticeQueue::changed);

        queue.setDuration(1ms);
        QCOMPARE(queue.duration(), 1ms);
        QVERIFY(changes.wait());
        QVERIFY(!queue.current());
    }

    // A new duration while nothing is shown starts nothing; the next notice
    // is the only change.
    void aNewDurationWhileIdleShowsNothing()
    {
        NoticeQueue queue(1h);
        QSignalSpy changes(&queue, &NoticeQueue::changed);
        queue.setDuration(1ms);
        queue.show(QStringLiteral("next"));
        QCOMPARE(changes.count(), 1);
        QCOMPARE(queue.current(), std::optional<QString>(QStringLiteral("next")));
    }
};

QTEST_GUILESS_MAIN(TestNoticeQueue)
#include "tst_notice_queue.moc"
