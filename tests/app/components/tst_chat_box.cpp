// The conversation area as a view of the conversation flow: the keys of
// the prompt field, when the field is cleared, the send button's busy state
// and the prompt's focus while a reply is pending, and the message area
// following the store. The flow's own outcomes are tested on the flow.

#include "app/components/chat_box.h"
#include "app/components/chat_messages_list.h"
#include "app/components/prompt_field.h"
#include "app/components/send_button.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/current_typing_id.h"
#include "support/conversation_store_test.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QLabel>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedLayout>
#include <QtTest>

#include <memory>

class TestChatBox : public ConversationStoreTest
{
    Q_OBJECT

private:
    LogTail _log;
    std::unique_ptr<ConversationFlow> _flow;
    std::unique_ptr<ChatBox> _box;

    void _signIn()
    {
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "ann@example.org", "google", std::nullopt})).ok());
        QVERIFY(appSettings.isSignedIn());
    }

    void _type(const QString &text)
    {
        _box->promptField()->setPlainText(text);
        _box->promptField()->moveCursor(QTextCursor::End);
    }

    void _pressEnter(Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(_box->promptField(), Qt::Key_Return, modifiers);
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_prepareStore());
        _secure->asynchronous = true;
        QVERIFY(_loadStore());
        _flow = std::make_unique<ConversationFlow>(chatHistory, appSettings, apiService);
        _box = std::make_unique<ChatBox>(chatHistory, *_flow);
        _box->resize(700, 600);
        _box->show();
        _log.mark();
    }

    void cleanup()
    {
        // Let a pending flow end before the next case resets the store.
        QTRY_VERIFY(!_flow->isSending());
        _box.reset();
        _flow.reset();
        QVERIFY(postedEventsHandled());
    }

    void emptyAreaShowsTheHintText()
    {
        auto *label = _box->findChild<QLabel *>(QStringLiteral("emptyChatText"));
        QVERIFY(label);
        QCOMPARE(label->text(), QStringLiteral("Enter your question below."));
        QVERIFY(label->isVisible());
        QVERIFY(!_box->messagesList());
        QCOMPARE(_box->promptField()->accessibleName(), QStringLiteral("Ask anything"));
        QCOMPARE(_box->sendButton()->accessibleName(), QStringLiteral("Send"));
    }

    void blankPromptSendsNothingAndStays_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces, tabs and line breaks") << "  \t\n \n\t ";
    }

    void blankPromptSendsNothingAndStays()
    {
        QFETCH(QString, typed);
        _signIn();
        _type(typed);
        _pressEnter();
        QVERIFY(postedEventsHandled());
        QCOMPARE(_box->promptField()->toPlainText(), typed);
        QVERIFY(chatHistory.chats().isEmpty());
        QVERIFY(!_flow->isSending());
    }

    // Signed out: the field is cleared, the send button never turns busy,
    // and the new conversation's two messages are shown.
    void signedOutClearsTheFieldAndShowsTheMessages()
    {
        _type(QStringLiteral("  What time is it?\n"));
        _pressEnter();
        QCOMPARE(_box->promptField()->toPlainText(), QString());
        QVERIFY(!_box->sendButton()->isBusy());
        QTRY_VERIFY(_box->messagesList());
        QTRY_COMPARE(_box->messagesList()->reversedMessages().size(), 2);
        QVERIFY(!_box->sendButton()->isBusy());
        QVERIFY(_box->sendButton()->isEnabled());
    }

    // Signed in: the button is busy and disabled while the reply is pending
    // (here it fails for want of tokens), the prompt field has the focus,
    // and the button comes back when the flow ends.
    void theSendButtonFollowsThePendingReply()
    {
        _signIn();
        _box->activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(_box.get()));
        _box->sendButton()->setFocus();
        QVERIFY(!_box->promptField()->hasFocus());
        QSignalSpy sending(_flow.get(), &ConversationFlow::sendingChanged);
        _type(QStringLiteral("first question"));
        _pressEnter();
        QCOMPARE(_box->promptField()->toPlainText(), QString());
        QVERIFY(_box->sendButton()->isBusy());
        QVERIFY(!_box->sendButton()->isEnabled());
        QVERIFY(_box->promptField()->hasFocus());
        QTRY_VERIFY(!_flow->isSending());
        QCOMPARE(sending.count(), 2);
        QVERIFY(!_box->sendButton()->isBusy());
        QVERIFY(_box->sendButton()->isEnabled());
        const QString notice = QStringLiteral("error:") + ConversationFlow::signedOutText;
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:first question", notice}));

        // The next send fails the same way; the first notice stays.
        _type(QStringLiteral("second question"));
        _pressEnter();
        QTRY_VERIFY(!_flow->isSending());
        QTRY_COMPARE(entries(chatHistory.currentChat()),
                     (QStringList{"user:first question", notice, "user:second question", notice}));
    }

    void enterWhileAReplyIsPendingClearsAndSendsNothing()
    {
        _signIn();
        _type(QStringLiteral("first"));
        _pressEnter();
        QVERIFY(_flow->isSending());
        _type(QStringLiteral("second"));
        _pressEnter();
        QCOMPARE(_box->promptField()->toPlainText(), QString());
        _box->sendButton()->click();
        QTRY_VERIFY(!_flow->isSending());
        QCOMPARE(entries(chatHistory.currentChat()),
                 (QStringList{"user:first", QStringLiteral("error:") + ConversationFlow::signedOutText}));
    }

    // The box goes (the chat window left for the overlay) while a reply is
    // pending: the flow ends without it, and a box made meanwhile shows the
    // pending reply and sends nothing until it has ended.
    void aBoxMadeWhileAReplyIsPendingShowsIt()
    {
        _signIn();
        _type(QStringLiteral("first"));
        _pressEnter();
        QVERIFY(_flow->isSending());
        _box = std::make_unique<ChatBox>(chatHistory, *_flow);
        _box->show();
        QVERIFY(_box->sendButton()->isBusy());
        _type(QStringLiteral("second"));
        _pressEnter();
        QCOMPARE(_box->promptField()->toPlainText(), QString());
        QTRY_VERIFY(!_flow->isSending());
        QVERIFY(!_box->sendButton()->isBusy());
        QCOMPARE(entries(chatHistory.currentChat()),
                 (QStringList{"user:first", QStringLiteral("error:") + ConversationFlow::signedOutText}));
    }

    void shiftEnterInsertsALineBreakAtTheCaret()
    {
        _signIn();
        _box->promptField()->setPlainText(QStringLiteral("abcd"));
        QTextCursor cursor = _box->promptField()->textCursor();
        cursor.setPosition(1);
        cursor.setPosition(3, QTextCursor::KeepAnchor);
        _box->promptField()->setTextCursor(cursor);
        _pressEnter(Qt::ShiftModifier);
        QCOMPARE(_box->promptField()->toPlainText(), QStringLiteral("a\nd"));
        QCOMPARE(_box->promptField()->textCursor().position(), 2);
        _pressEnter(Qt::ShiftModifier);
        QCOMPARE(_box->promptField()->toPlainText(), QStringLiteral("a\n\nd"));
        QVERIFY(!_flow->isSending());
        QVERIFY(chatHistory.chats().isEmpty());
        _pressEnter();
        QTRY_COMPARE(entries(chatHistory.currentChat()).value(0), QStringLiteral("user:a\nd"));
    }

    // One line when empty, growing to five, then scrolling inside with the
    // last line in view.
    void thePromptFieldGrowsToFiveLines()
    {
        PromptField *field = _box->promptField();
        const int oneLine = field->height();
        QCOMPARE(field->shownLines(), 1);
        int previous = oneLine;
        for (int lines = 2; lines <= 7; ++lines) {
            field->setPlainText(QStringList(lines, QStringLiteral("line")).join(QLatin1Char('\n')));
            QCOMPARE(field->shownLines(), std::min(lines, 5));
            if (lines <= 5) {
                QVERIFY(field->height() > previous);
                // Every line is in view: nothing to scroll.
                QCoreApplication::processEvents();
                QCOMPARE(field->verticalScrollBar()->maximum(), 0);
            } else {
                QCOMPARE(field->height(), previous);
            }
            previous = field->height();
        }
        field->moveCursor(QTextCursor::Start);
        QTRY_COMPARE(field->verticalScrollBar()->value(), field->verticalScrollBar()->maximum());
        QVERIFY(field->verticalScrollBar()->maximum() > 0);
        field->clear();
        QCOMPARE(field->height(), oneLine);
    }

    void aMegabytePromptIsSentLikeAnyOther()
    {
        QString big;
        big.reserve(1 << 20);
        while (big.size() < (1 << 20)) {
            big += QStringLiteral("lorem ipsum dolor sit amet ");
        }
        big = big.left(1 << 20).trimmed();
        _type(big);
        _pressEnter();
        QCOMPARE(_box->promptField()->toPlainText(), QString());
        QTRY_COMPARE(chatHistory.currentChat() ? chatHistory.currentChat()->messages().size() : 0, 2);
        QCOMPARE(chatHistory.currentChat()->messages().first()->markdown(), big);
    }

    // The list is there while a conversation is selected and goes when the
    // selection is cleared.
    void theAreaFollowsTheSelection()
    {
        _type(QStringLiteral("question"));
        _pressEnter();
        QTRY_VERIFY(_box->messagesList());
        QPointer<ChatMessagesList> list = _box->messagesList();
        QTRY_COMPARE(list->reversedMessages().size(), 2);
        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        QVERIFY(!list);
        QVERIFY(_box->findChild<QLabel *>(QStringLiteral("emptyChatText"))->isVisible());
    }
};

QTEST_MAIN(TestChatBox)
#include "tst_chat_box.moc"
