// The typing view tick by tick: what it shows after each tick of its reveal
// and cursor timers, and how it answers currentTypingId.

#include "app/components/bubble_text.h"
#include "app/components/typing_message.h"
#include "app/models/current_typing_id.h"
#include "support/posted_events.h"

#include <QSignalSpy>
#include <QtTest>

#include <memory>

// Drives the view's timers by hand, one tick at a time.
class TypingMessageTestAccess
{
public:
    static void typingTick(TypingMessage &view) { view._onTypingTick(); }
    static void cursorTick(TypingMessage &view) { view._onCursorTick(); }
    static QTimer *typingTimer(const TypingMessage &view) { return view._typingTimer; }
    static QTimer *cursorTimer(const TypingMessage &view) { return view._cursorTimer; }
};

using Access = TypingMessageTestAccess;

namespace {

const QString cursor = QString(QChar(TypingMessage::cursor));

ChatMessagePtr reply(const QString &text)
{
    return std::make_shared<ChatMessage>(QStringLiteral("model"), text);
}

QString idText()
{
    return currentTypingId.value().value_or(QStringLiteral("-"));
}

} // namespace

class TestTypingMessage : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void init() { currentTypingId.clear(); }
    void cleanup() { currentTypingId.clear(); }

    // Each step is a tick of the reveal timer ("t") or of the cursor timer
    // ("c"); after each, the source shown and currentTypingId ("id" for the
    // reply's identifier, "-" for none).
    void ticks_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("steps");
        QTest::addColumn<QStringList>("shown");
        QTest::addColumn<QStringList>("ids");

        QTest::newRow("three characters")
            << "abc" << QStringList{"t", "t", "t", "t"}
            << QStringList{"a" + cursor, "ab" + cursor, "abc" + cursor, "abc"} << QStringList{"id", "id", "id", "-"};
        QTest::newRow("cursor in its hidden phase")
            << "abc" << QStringList{"t", "c", "t", "c", "t", "t"}
            << QStringList{"a" + cursor, "a", "ab", "ab" + cursor, "abc" + cursor, "abc"}
            << QStringList{"id", "id", "id", "id", "id", "-"};
        QTest::newRow("cursor before the first character")
            << "ab" << QStringList{"c", "c", "t", "t", "t"}
            << QStringList{"", cursor, "a" + cursor, "ab" + cursor, "ab"} << QStringList{"id", "id", "id", "id", "-"};
        // A character outside the Basic Multilingual Plane takes two ticks;
        // its first half alone is not drawn.
        QTest::newRow("surrogate pair")
            << QString::fromUtf16(u"x\U0001F600") << QStringList{"t", "t", "t", "t"}
            << QStringList{"x" + cursor, "x" + cursor, QString::fromUtf16(u"x\U0001F600") + cursor,
                           QString::fromUtf16(u"x\U0001F600")}
            << QStringList{"id", "id", "id", "-"};
        QTest::newRow("Markdown is revealed as typed")
            << "**b**" << QStringList{"t", "t", "t", "t", "t", "t"}
            << QStringList{"*" + cursor, "**" + cursor, "**b" + cursor, "**b*" + cursor, "**b**" + cursor, "**b**"}
            << QStringList{"id", "id", "id", "id", "id", "-"};
    }

    void ticks()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, steps);
        QFETCH(QStringList, shown);
        QFETCH(QStringList, ids);

        const ChatMessagePtr message = reply(text);
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        QVERIFY(view.isTyping());
        QCOMPARE(view.markdownSource(), cursor);

        for (qsizetype i = 0; i < steps.size(); ++i) {
            if (steps[i] == QLatin1String("t")) {
                Access::typingTick(view);
            } else {
                Access::cursorTick(view);
            }
            view.flushRender();
            const QString where = QStringLiteral("step %1").arg(i + 1);
            QVERIFY2(view.markdownSource() == shown[i], qPrintable(where + ": " + view.markdownSource()));
            QVERIFY2(view.renderedSource() == shown[i], qPrintable(where + ": " + view.renderedSource()));
            QCOMPARE(idText(), ids[i] == QLatin1String("id") ? message->id() : QStringLiteral("-"));
        }
        QVERIFY(!view.isTyping());
        QVERIFY(!view.showCursor());
        QVERIFY(!Access::typingTimer(view)->isActive());
        QVERIFY(!Access::cursorTimer(view)->isActive());
        // The finished text is what assistive technology reads.
        QCOMPARE(view.textView()->toPlainText(), view.textView()->document()->toPlainText());
    }

    void timersAreThePreciseFiveAndFourHundredMilliseconds()
    {
        const ChatMessagePtr message = reply(QStringLiteral("abc"));
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        QTimer *typing = Access::typingTimer(view);
        QTimer *blink = Access::cursorTimer(view);
        QVERIFY(typing && blink);
        QVERIFY(typing->isActive() && blink->isActive());
        QCOMPARE(typing->interval(), 5);
        QCOMPARE(blink->interval(), 400);
        QCOMPARE(typing->timerType(), Qt::PreciseTimer);
        QCOMPARE(blink->timerType(), Qt::PreciseTimer);
        QVERIFY(!typing->isSingleShot() && !blink->isSingleShot());
    }

    // Run by the real timers, a reply types out and clears the identifier.
    void typesOutOnItsOwn()
    {
        const ChatMessagePtr message = reply(QStringLiteral("Hello, *world*."));
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        QTRY_VERIFY_WITH_TIMEOUT(!view.isTyping(), 5000);
        QVERIFY(!currentTypingId.value());
        QTRY_COMPARE(view.renderedSource(), message->markdown());
        QCOMPARE(view.textView()->toPlainText(), QStringLiteral("Hello, world."));
    }

    void anEmptyReplyStartsNoTimer()
    {
        const ChatMessagePtr message = reply(QString());
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        QVERIFY(!view.isTyping());
        QVERIFY(!Access::typingTimer(view));
        QVERIFY(!Access::cursorTimer(view));
        QVERIFY(!currentTypingId.value());
        QCOMPARE(view.markdownSource(), QString());
        QVERIFY(view.textView()->document()->isEmpty());
    }

    void aReplyThatIsNotCurrentShowsInFull()
    {
        const ChatMessagePtr message = reply(QStringLiteral("# Title\n\ntext"));
        currentTypingId.setValue(QStringLiteral("another"));
        TypingMessage view(message);
        QVERIFY(!view.isTyping());
        QVERIFY(!Access::typingTimer(view));
        QCOMPARE(view.renderedSource(), message->markdown());
        QCOMPARE(currentTypingId.value(), std::optional<QString>(QStringLiteral("another")));
    }

    // The identifier changing to anything else ends the run at once.
    void anotherIdentifierFinishesAtOnce_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("cleared (another conversation selected)") << true;
        QTest::newRow("another reply") << false;
    }

    void anotherIdentifierFinishesAtOnce()
    {
        QFETCH(bool, clear);
        const ChatMessagePtr message = reply(QStringLiteral("abcdef"));
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        Access::typingTick(view);
        Access::typingTick(view);
        if (clear) {
            currentTypingId.clear();
        } else {
            currentTypingId.setValue(QStringLiteral("newer"));
        }
        QVERIFY(!view.isTyping());
        QVERIFY(!view.showCursor());
        QCOMPARE(view.displayedText(), QStringLiteral("abcdef"));
        QVERIFY(!Access::typingTimer(view)->isActive());
        QVERIFY(!Access::cursorTimer(view)->isActive());
        // The run's end clears the identifier, a newer one included.
        QVERIFY(!currentTypingId.value());
        view.flushRender();
        QCOMPARE(view.renderedSource(), QStringLiteral("abcdef"));
    }

    // The newer reply's identifier is lost when the older run ends, so its
    // view, made afterwards, shows it in full.
    void aNewerReplyAnnouncedMidRunIsNotTyped()
    {
        const ChatMessagePtr older = reply(QStringLiteral("older reply"));
        const ChatMessagePtr newer = reply(QStringLiteral("newer reply"));
        currentTypingId.setValue(older->id());
        TypingMessage olderView(older);
        Access::typingTick(olderView);
        currentTypingId.setValue(newer->id());
        QVERIFY(!olderView.isTyping());
        QVERIFY(!currentTypingId.value());
        TypingMessage newerView(newer);
        QVERIFY(!newerView.isTyping());
        QCOMPARE(newerView.renderedSource(), QStringLiteral("newer reply"));
    }

    void assigningTheSameIdentifierRestartsNothing()
    {
        const ChatMessagePtr message = reply(QStringLiteral("abc"));
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        Access::typingTick(view);
        Access::typingTick(view);
        currentTypingId.setValue(message->id());
        QVERIFY(view.isTyping());
        QCOMPARE(view.displayedText(), QStringLiteral("ab"));
    }

    // Gone mid-run: no timer is left, and the identifier stays, so a view
    // made for the same reply afterwards types it out from the start.
    void disposalMidRun()
    {
        const ChatMessagePtr message = reply(QStringLiteral("abcdef"));
        currentTypingId.setValue(message->id());
        auto view = std::make_unique<TypingMessage>(message);
        Access::typingTick(*view);
        QPointer<QTimer> typing = Access::typingTimer(*view);
        QPointer<QTimer> blink = Access::cursorTimer(*view);
        TypingMessage bystander(reply(QStringLiteral("other")));
        QSignalSpy bystanderRenders(&bystander, &TypingMessage::rendered);

        view.reset();
        QVERIFY(!typing);
        QVERIFY(!blink);
        QCOMPARE(currentTypingId.value(), std::optional<QString>(message->id()));
        // What the disposal set going has run: posted events, and a render
        // waiting for its frame.
        QVERIFY(postedEventsHandled());
        bystander.flushRender();
        QCOMPARE(bystanderRenders.count(), 0);

        TypingMessage again(message);
        QVERIFY(again.isTyping());
        QCOMPARE(again.displayedText(), QString());
    }

    // However many ticks fall into one frame, the text is rendered once.
    void rendersAtMostOncePerFrame()
    {
        const ChatMessagePtr message = reply(QString(200, QLatin1Char('x')));
        currentTypingId.setValue(message->id());
        TypingMessage view(message);
        // The ticks come from here only.
        Access::typingTimer(view)->stop();
        Access::cursorTimer(view)->stop();
        QSignalSpy renders(&view, &TypingMessage::rendered);
        for (int i = 0; i < 20; ++i) {
            Access::typingTick(view);
        }
        QCOMPARE(renders.count(), 0);
        QTRY_COMPARE(renders.count(), 1);
        QCOMPARE(view.renderedSource(), QString(20, QLatin1Char('x')) + cursor);
        // No further render is waiting.
        QVERIFY(postedEventsHandled());
        view.flushRender();
        QCOMPARE(renders.count(), 1);

        // Ticks right after a render wait for the next frame.
        Access::typingTick(view);
        Access::cursorTick(view);
        QCOMPARE(renders.count(), 1);
        QTRY_COMPARE(renders.count(), 2);
    }

    // While idle the view follows the message's text.
    void followsTheMessageText()
    {
        const ChatMessagePtr message = reply(QStringLiteral("first"));
        TypingMessage view(message);
        message->setMarkdown(QStringLiteral("second *text*"));
        QTRY_COMPARE(view.renderedSource(), QStringLiteral("second *text*"));
        QCOMPARE(view.textView()->toPlainText(), QStringLiteral("second text"));
    }
};

QTEST_MAIN(TestTypingMessage)
#include "tst_typing_message.moc"
