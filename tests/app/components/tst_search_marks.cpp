// The words of a sidebar search marked in the shown conversation: in a
// bubble's literal text and in a rendered reply, case- and
// accent-insensitively, kept as the text changes and as bubbles come and
// go, and handed from the sidebar to the conversation area by the chat
// window.

#include "app/components/bubble_text.h"
#include "app/components/chat_box.h"
#include "app/components/chat_messages_list.h"
#include "app/components/chat_sidebar.h"
#include "app/components/chat_window.h"
#include "app/components/message_bubble.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/self_updater_controller.h"
#include "support/conversation_store_test.h"
#include "support/task_runner.h"

#include <QLineEdit>
#include <QtTest>

#include <memory>

namespace {

// The marked stretches of a text view, as the text they cover.
QStringList marked(const BubbleText *view)
{
    QStringList texts;
    for (const QTextEdit::ExtraSelection &mark : view->extraSelections()) {
        if (mark.format.background().color() == BubbleText::markBackground
            && mark.format.foreground().color() == BubbleText::markForeground) {
            texts << mark.cursor.selectedText();
        }
    }
    return texts;
}

// The marked stretches of every bubble in the list that exists, newest
// last.
QStringList markedIn(const ChatMessagesList *list)
{
    QStringList texts;
    for (int item = list->itemCount() - 1; item >= 0; --item) {
        if (MessageBubble *bubble = list->itemBubble(item)) {
            texts << marked(bubble->textView());
        }
    }
    return texts;
}

} // namespace

class TestSearchMarks : public ConversationStoreTest
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init() { QVERIFY(_startStore()); }

    void literalText()
    {
        BubbleText view;
        view.setPlainContent(QStringLiteral("Le Café, le CAFE\net le cafe\u0301."));
        view.setMarkedWords({QStringLiteral("cafe")});
        QCOMPARE(marked(&view), (QStringList{"Café", "CAFE", "cafe\u0301"}));

        // The text changes: the marks follow it.
        view.setPlainContent(QStringLiteral("no coffee here, only a cafeteria"));
        QTRY_COMPARE(marked(&view), QStringList{"cafe"});
        view.setMarkedWords({});
        QCOMPARE(marked(&view), QStringList{});
        view.setPlainContent(QStringLiteral("Café"));
        QTest::qWait(20);
        QCOMPARE(marked(&view), QStringList{});
    }

    // Marks lie on the rendered text, not the Markdown source: a word in
    // bold, in a list item, in a code block and after a table.
    void renderedMarkdown()
    {
        BubbleText view;
        view.setMarkdownSource(
            QStringLiteral("**Café** au lait\n\n- one *cafe*\n\n| a | b |\n|---|---|\n| x | CAFE |\n\n"
                           "```\ncafe();\n```\n\nLast café."));
        view.setMarkedWords({QStringLiteral("cafe"), QStringLiteral("lait")});
        QCOMPARE(marked(&view), (QStringList{"Café", "lait", "cafe", "CAFE", "cafe", "café"}));
    }

    // The list marks its bubbles, also those it makes later and those a
    // changed message rebuilds, and keeps the words for the next
    // conversation it shows.
    void listMarksItsBubbles()
    {
        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Where is a café?"))))
                    .ok());
        const ChatPtr chat = chatHistory.currentChat();
        QVERIFY(runTask(chatHistory.addThinkingPlaceholder(chat->id)).ok());
        ChatMessagesList list(chat);
        list.resize(600, 500);
        list.show();
        QVERIFY(QTest::qWaitForWindowExposed(&list));
        list.setMarkedWords({QStringLiteral("cafe")});
        QTRY_COMPARE(markedIn(&list), QStringList{"café"});

        const auto reply = std::make_shared<ChatMessage>(MessageRole::model, QStringLiteral("Try **Café Central**."));
        QVERIFY(runTask(chatHistory.replaceThinking(chat->id, reply)).ok());
        list.setChat(chat);
        QTRY_COMPARE(markedIn(&list), (QStringList{"café", "Café"}));

        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("And a CAFE nearby?"))))
                    .ok());
        list.setChat(chat);
        QTRY_COMPARE(markedIn(&list), (QStringList{"café", "Café", "CAFE"}));

        list.setMarkedWords({});
        QCOMPARE(markedIn(&list), QStringList{});
    }

    // In the chat window: what is typed in the sidebar's search is marked
    // in the conversation shown, until the search is emptied.
    void theWindowHandsTheSearchOn()
    {
        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Best café in Lisbon?"))))
                    .ok());
        SelfUpdaterController updater;
        ConversationFlow flow(chatHistory, appSettings, apiService);
        ChatWindow window(
            appSettings, chatHistory, apiService, flow, updater, [] {}, [] {});
        window.resize(800, 600);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        auto *sidebar = window.findChild<ChatSidebar *>();
        auto *box = window.findChild<ChatBox *>();
        QVERIFY(sidebar && box);
        QTRY_VERIFY(box->messagesList());
        QTRY_COMPARE(markedIn(box->messagesList()), QStringList{});

        sidebar->searchField()->setFocus();
        QTest::keyClicks(sidebar->searchField(), QStringLiteral("CAFE lisbon"));
        QTRY_COMPARE(markedIn(box->messagesList()), (QStringList{"café", "Lisbon"}));

        QTest::keyClick(sidebar->searchField(), Qt::Key_Escape);
        QTRY_COMPARE(markedIn(box->messagesList()), QStringList{});
    }
};

QTEST_MAIN(TestSearchMarks)
#include "tst_search_marks.moc"
