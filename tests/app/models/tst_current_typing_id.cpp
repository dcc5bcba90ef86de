#include "app/models/current_typing_id.h"

#include <QObject>
#include <QStringList>
#include <QTest>

#include <memory>

class TestCurrentTypingId : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { currentTypingId.clear(); }

    void assigningTheHeldValueNotifiesNobody()
    {
        int calls = 0;
        QObject context;
        connect(&currentTypingId, &CurrentTypingId::changed, &context, [&] { ++calls; });

        currentTypingId.clear();
        QCOMPARE(calls, 0);
        currentTypingId.setValue(QStringLiteral("a"));
        currentTypingId.setValue(QStringLiteral("a"));
        QCOMPARE(calls, 1);
        QCOMPARE(currentTypingId.value(), std::optional<QString>(QStringLiteral("a")));
        currentTypingId.clear();
        currentTypingId.clear();
        QCOMPARE(calls, 2);
        QVERIFY(!currentTypingId.value());
    }

    void anEmptyTextIsAValueDistinctFromNone()
    {
        int calls = 0;
        QObject context;
        connect(&currentTypingId, &CurrentTypingId::changed, &context, [&] { ++calls; });
        currentTypingId.setValue(QString());
        QCOMPARE(calls, 1);
        QVERIFY(currentTypingId.value().has_value());
    }

    void listenersRunInRegistrationOrderAndSeeTheNewValue()
    {
        QStringList trace;
        QObject context;
        for (const char *name : {"first", "second", "third"}) {
            connect(&currentTypingId, &CurrentTypingId::changed, &context, [&trace, name] {
                trace << QStringLiteral("%1:%2").arg(QLatin1String(name), currentTypingId.value().value_or("-"));
            });
        }
        currentTypingId.setValue(QStringLiteral("m1"));
        QCOMPARE(trace, (QStringList{"first:m1", "second:m1", "third:m1"}));
    }

    // A listener that assigns again: the nested assignment notifies everyone
    // before the outer round goes on with the next listener.
    void aNestedAssignmentNotifiesEveryoneBeforeTheOuterRoundContinues()
    {
        QStringList trace;
        QObject context;
        connect(&currentTypingId, &CurrentTypingId::changed, &context,
                [&] { trace << "A:" + currentTypingId.value().value_or("-"); });
        connect(&currentTypingId, &CurrentTypingId::changed, &context, [&] {
            trace << "B:" + currentTypingId.value().value_or("-");
            if (currentTypingId.value() == QStringLiteral("x")) {
                currentTypingId.clear(); // as a typing view does when it is not the one
            }
        });
        connect(&currentTypingId, &CurrentTypingId::changed, &context,
                [&] { trace << "C:" + currentTypingId.value().value_or("-"); });

        currentTypingId.setValue(QStringLiteral("x"));
        QCOMPARE(trace, (QStringList{"A:x", "B:x", "A:-", "B:-", "C:-", "C:-"}));
        QVERIFY(!currentTypingId.value());
    }

    void aListenerGoneWithItsViewIsNotCalled()
    {
        int kept = 0;
        int gone = 0;
        QObject keeper;
        auto view = std::make_unique<QObject>();
        QObject *viewPtr = view.get();
        // The first listener disposes of the second one's view mid-round.
        connect(&currentTypingId, &CurrentTypingId::changed, &keeper, [&] { view.reset(); });
        connect(&currentTypingId, &CurrentTypingId::changed, viewPtr, [&] { ++gone; });
        connect(&currentTypingId, &CurrentTypingId::changed, &keeper, [&] { ++kept; });

        currentTypingId.setValue(QStringLiteral("y"));
        QCOMPARE(gone, 0);
        QCOMPARE(kept, 1);
        currentTypingId.setValue(QStringLiteral("z"));
        QCOMPARE(gone, 0);
        QCOMPARE(kept, 2);
    }
};

QTEST_GUILESS_MAIN(TestCurrentTypingId)
#include "tst_current_typing_id.moc"
