// The message list: reconciliation of what it shows with the conversation,
// the bubbles per role, and where they are drawn.

#include "app/components/bubble_text.h"
#include "app/components/chat_colors.h"
#include "app/components/chat_messages_list.h"
#include "app/components/message_bubble.h"
#include "app/components/typing_message.h"
#include "app/models/current_typing_id.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

const QString removalWarning =
    AppLogger::mark(AppLogger::Level::Warning) + QStringLiteral(" WARNING: Removing a message from ChatMessagesList");

ChatMessagePtr messageFrom(const QString &entry)
{
    const qsizetype colon = entry.indexOf(QLatin1Char(':'));
    return std::make_shared<ChatMessage>(entry.left(colon), entry.mid(colon + 1));
}

ChatPtr chatOf(const QString &id, const QStringList &entries)
{
    QList<ChatMessagePtr> messages;
    for (const QString &entry : entries) {
        messages.append(messageFrom(entry));
    }
    return std::make_shared<Chat>(id, messages, QStringLiteral("title"));
}

} // namespace

class TestChatMessagesList : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    LogTail _log;

    static std::unique_ptr<ChatMessagesList> shown(const ChatPtr &chat)
    {
        auto list = std::make_unique<ChatMessagesList>(chat);
        list->resize(600, 800);
        list->show();
        return list;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
    }

    void init()
    {
        currentTypingId.clear();
        _log.mark();
    }

    // `after` names the conversation's messages after a change: "#k" is the
    // k-th message from before (the same object), "#k=role:text" that
    // object changed, and "+role:text" a new message.
    void reconciliation_data()
    {
        QTest::addColumn<QStringList>("before");
        QTest::addColumn<QStringList>("after");
        QTest::addColumn<int>("inserted");
        QTest::addColumn<int>("removed");

        QTest::newRow("nothing changed") << QStringList{"user:q", "model:a"} << QStringList{"#0", "#1"} << 0 << 0;
        QTest::newRow("question and placeholder added")
            << QStringList{"user:q", "model:a"} << QStringList{"#0", "#1", "+user:q2", "+thinking:Thinking..."} << 2
            << 0;
        QTest::newRow("several added to an empty conversation")
            << QStringList{} << QStringList{"+error:typed", "+error:sign in", "+user:x"} << 3 << 0;
        QTest::newRow("stale placeholders removed and a new one added")
            << QStringList{"user:q", "thinking:Thinking...", "user:q2", "thinking:Thinking...", "user:q3"}
            << QStringList{"#0", "#2", "#4", "+thinking:Thinking..."} << 1 << 2;
        QTest::newRow("placeholder turned into the reply in place")
            << QStringList{"user:q", "thinking:Thinking..."} << QStringList{"#0", "#1=model:The reply"} << 0 << 0;
        QTest::newRow("placeholder turned into an error in place")
            << QStringList{"user:q", "thinking:Thinking..."} << QStringList{"#0", "#1=error:Failed to get response."}
            << 0 << 0;
        QTest::newRow("everything removed") << QStringList{"user:a", "user:b"} << QStringList{} << 0 << 2;
    }

    void reconciliation()
    {
        QFETCH(QStringList, before);
        QFETCH(QStringList, after);
        QFETCH(int, inserted);
        QFETCH(int, removed);

        const ChatPtr chat = chatOf(QStringLiteral("c1"), before);
        const QList<ChatMessagePtr> original = chat->messages();
        auto list = shown(chat);
        const int generation = list->listGeneration();
        for (int i = 0; i < list->itemCount(); ++i) {
            QVERIFY(!list->isItemAnimating(i));
        }

        QList<ChatMessagePtr> messages;
        for (const QString &entry : after) {
            if (entry.startsWith(QLatin1Char('+'))) {
                messages.append(messageFrom(entry.mid(1)));
                continue;
            }
            const qsizetype equals = entry.indexOf(QLatin1Char('='));
            const ChatMessagePtr message = original.at(entry.mid(1, equals < 0 ? -1 : equals - 1).toInt());
            if (equals >= 0) {
                const ChatMessagePtr changed = messageFrom(entry.mid(equals + 1));
                message->setRole(changed->role());
                message->setMarkdown(changed->markdown());
            }
            messages.append(message);
        }
        chat->messages() = messages;
        list->setChat(chat);

        // The entries are the conversation's own objects, newest first.
        QList<ChatMessagePtr> reversed(messages.crbegin(), messages.crend());
        QCOMPARE(list->reversedMessages(), reversed);
        QCOMPARE(list->listGeneration(), generation);

        int growing = 0;
        int leaving = 0;
        for (int i = 0; i < list->itemCount(); ++i) {
            if (list->isItemLeaving(i)) {
                ++leaving;
            } else if (list->isItemAnimating(i)) {
                ++growing;
                // New messages come at the bottom: items 0 .. inserted - 1.
                QVERIFY(i < inserted + removed);
            }
        }
        QCOMPARE(growing, inserted);
        QCOMPARE(leaving, removed);
        QCOMPARE(_log.lines().filter(removalWarning).size(), removed);
        QCOMPARE(_log.lines().size(), removed);

        // When the animations are over, the list shows exactly the
        // conversation, newest at the bottom.
        QTRY_VERIFY([&] {
            for (int i = 0; i < list->itemCount(); ++i) {
                if (list->isItemAnimating(i)) {
                    return false;
                }
            }
            return true;
        }());
        QCOMPARE(list->itemCount(), static_cast<int>(messages.size()));
        for (int i = 0; i < list->itemCount(); ++i) {
            QCOMPARE(list->itemMessage(i), reversed.at(i));
        }
        for (int i = 1; i < list->itemCount(); ++i) {
            QVERIFY(list->itemGeometry(i).bottom() < list->itemGeometry(i - 1).top());
        }
    }

    // Messages the list shows but the conversation no longer holds are
    // recognised by identifier, not by text.
    void matchesByIdentifierNotText()
    {
        const ChatPtr chat = chatOf(QStringLiteral("c1"), {"user:same", "thinking:Thinking..."});
        auto list = shown(chat);
        const ChatMessagePtr copy = std::make_shared<ChatMessage>(QStringLiteral("thinking"), QStringLiteral("Thinking..."));
        chat->messages() = {chat->messages().at(0), copy};
        list->setChat(chat);
        QCOMPARE(_log.lines(), QStringList{removalWarning});
        QCOMPARE(list->reversedMessages().first(), copy);
    }

    void anotherConversationStartsAfreshWithoutAnimation()
    {
        auto list = shown(chatOf(QStringLiteral("c1"), {"user:a", "model:b"}));
        const int generation = list->listGeneration();
        const ChatPtr other = chatOf(QStringLiteral("c2"), {"user:x", "model:y", "user:z"});
        list->setChat(other);
        QVERIFY(list->listGeneration() != generation);
        QCOMPARE(list->itemCount(), 3);
        QCOMPARE(list->itemMessage(0), other->messages().at(2));
        for (int i = 0; i < list->itemCount(); ++i) {
            QVERIFY(!list->isItemAnimating(i));
            QVERIFY(!list->isItemLeaving(i));
        }
        QVERIFY(_log.lines().isEmpty());
    }

    void bubblesPerRole_data()
    {
        QTest::addColumn<QString>("role");
        QTest::addColumn<bool>("right");
        QTest::addColumn<bool>("typingView");
        QTest::addColumn<bool>("italic");
        QTest::addColumn<int>("textAlpha");
        QTest::newRow("user") << "user" << true << false << false << 255;
        QTest::newRow("model") << "model" << false << true << false << 255;
        QTest::newRow("thinking") << "thinking" << false << false << true << 255;
        QTest::newRow("error") << "error" << false << false << false << 128;
        QTest::newRow("unknown role") << "system" << false << false << false << 255;
    }

    void bubblesPerRole()
    {
        QFETCH(QString, role);
        QFETCH(bool, right);
        QFETCH(bool, typingView);
        QFETCH(bool, italic);
        QFETCH(int, textAlpha);

        auto list = shown(chatOf(QStringLiteral("c1"), {role + QStringLiteral(":Some *text*")}));
        MessageBubble *bubble = list->itemBubble(0);
        QVERIFY(bubble);
        const ChatColors colors = ChatColors::of(list.get());
        QCOMPARE(bubble->alignsRight(), right);
        QCOMPARE(bubble->color(), right ? colors.primaryFixed : colors.surface);
        QCOMPARE(bubble->textColor().alpha(), textAlpha);
        QCOMPARE(bubble->textColor().rgb(), (right ? colors.onPrimaryFixed : colors.onSurface).rgb());
        QCOMPARE(bubble->typingView() != nullptr, typingView);
        if (typingView) {
            // A reply is rendered Markdown.
            QCOMPARE(bubble->typingView()->textView()->toPlainText(), QStringLiteral("Some text"));
        } else {
            QCOMPARE(bubble->plainText()->toPlainText(), QStringLiteral("Some *text*"));
            QCOMPARE(bubble->plainText()->font().italic(), italic);
        }

        // 12 px from the side it sits at, 6 px from its row, 12 px padding.
        const QRect row = list->itemGeometry(0);
        const QRect box = bubble->geometry();
        QCOMPARE(box.top(), 6);
        QCOMPARE(row.height(), box.height() + 12);
        if (right) {
            QCOMPARE(row.width() - box.right() - 1, 12);
        } else {
            QCOMPARE(box.left(), 12);
        }
        QWidget *content = typingView ? static_cast<QWidget *>(bubble->typingView()) : bubble->plainText();
        QCOMPARE(content->geometry().topLeft(), QPoint(12, 12));
        QVERIFY(box.width() < row.width() - 24);
    }

    // The bubble follows its message: a placeholder turning into a reply
    // becomes the typing view, and a changed text a new text view.
    void bubbleFollowsItsMessage()
    {
        const ChatPtr chat = chatOf(QStringLiteral("c1"), {"thinking:Thinking..."});
        auto list = shown(chat);
        MessageBubble *bubble = list->itemBubble(0);
        QPointer<BubbleText> before = bubble->plainText();
        const ChatMessagePtr message = chat->messages().first();
        message->setMarkdown(QStringLiteral("Still thinking"));
        QVERIFY(!before);
        QCOMPARE(bubble->plainText()->toPlainText(), QStringLiteral("Still thinking"));

        message->setRole(QStringLiteral("model"));
        QVERIFY(bubble->typingView());
        QCOMPARE(list->itemBubble(0), bubble);
    }

    void aLongTextWrapsWithinTheList()
    {
        const QString text = QString(QStringLiteral("word ")).repeated(400);
        auto list = shown(chatOf(QStringLiteral("c1"), {"user:" + text}));
        const QRect box = list->itemBubble(0)->geometry();
        const int available = list->viewport()->width() - 24;
        // As wide as the wrapped lines need: the list's width less at most
        // one word.
        QVERIFY2(box.width() <= available && box.width() > available - 60, qPrintable(QString::number(box.width())));
        QCOMPARE(box.right() + 1, list->viewport()->width() - 12);
        QVERIFY(box.height() > 200);
    }

    void textCanBeSelectedAndCopied()
    {
        auto list = shown(chatOf(QStringLiteral("c1"), {"user:copy me", "model:**bold** reply"}));
        for (int i = 0; i < 2; ++i) {
            MessageBubble *bubble = list->itemBubble(i);
            BubbleText *text = bubble->plainText() ? bubble->plainText() : bubble->typingView()->textView();
            QVERIFY(text->textInteractionFlags() & Qt::TextSelectableByMouse);
            QCOMPARE(text->contextMenuPolicy(), Qt::DefaultContextMenu);
            text->selectAll();
            text->copy();
            QCOMPARE(QGuiApplication::clipboard()->text(), i == 0 ? QStringLiteral("bold reply") : QStringLiteral("copy me"));
        }
    }

    // Inserted bubbles grow from their top; removed ones shrink towards
    // their middle; both take the same time.
    void insertionsGrowAndRemovalsShrink()
    {
        const ChatPtr chat = chatOf(QStringLiteral("c1"), {"user:one", "thinking:Thinking..."});
        auto list = shown(chat);
        const int fullHeight = list->itemGeometry(1).height();
        chat->messages() = {chat->messages().at(0), messageFrom(QStringLiteral("user:two"))};
        list->setChat(chat);
        // Item 0 is the new question, item 1 the leaving placeholder.
        QCOMPARE(list->itemCount(), 3);
        QVERIFY(list->isItemLeaving(1));
        QTest::qWait(ChatMessagesList::animationDuration / 2);
        const QRect growing = list->itemGeometry(0);
        const QRect shrinking = list->itemGeometry(1);
        QVERIFY(growing.height() > 0 && growing.height() < fullHeight);
        QCOMPARE(list->itemBubble(0)->y(), 6);
        QVERIFY(shrinking.height() < fullHeight);
        QVERIFY(list->itemBubble(1)->y() < 0);
        QVERIFY(qAbs(list->itemBubble(1)->geometry().center().y() - shrinking.height() / 2) <= 1);
        QTRY_COMPARE(list->itemCount(), 2);
        QVERIFY(!list->isItemAnimating(0));
    }

    // New messages appear at the bottom end without moving the view.
    void neverScrollsByItself()
    {
        QStringList many;
        for (int i = 0; i < 60; ++i) {
            many << QStringLiteral("user:question %1").arg(i);
        }
        const ChatPtr chat = chatOf(QStringLiteral("c1"), many);
        auto list = shown(chat);
        QCOMPARE(list->offsetFromBottom(), 0);
        QScrollBar *bar = list->verticalScrollBar();
        QCOMPARE(bar->value(), bar->maximum());
        bar->setValue(bar->maximum() - 300);
        QCOMPARE(list->offsetFromBottom(), 300);
        chat->messages().append(messageFrom(QStringLiteral("user:new")));
        list->setChat(chat);
        QTRY_VERIFY(!list->isItemAnimating(0));
        QCOMPARE(list->offsetFromBottom(), 300);
    }

    // A long conversation makes widgets only for what is in or near view;
    // scrolling brings the others in.
    void onlyBubblesNearTheViewExist()
    {
        QStringList many;
        for (int i = 0; i < 1000; ++i) {
            many << (i % 3 == 2 ? QStringLiteral("model:**reply** %1").arg(i) : QStringLiteral("user:question %1").arg(i));
        }
        auto list = shown(chatOf(QStringLiteral("c1"), many));
        int made = 0;
        for (int i = 0; i < list->itemCount(); ++i) {
            made += list->itemBubble(i) != nullptr;
        }
        QVERIFY(made > 5);
        QVERIFY(made < 100);
        QVERIFY(list->itemBubble(0));
        QVERIFY(!list->itemBubble(999));
        list->verticalScrollBar()->setValue(0);
        QVERIFY(list->itemBubble(999));
        QVERIFY(!list->itemBubble(0));
        QCOMPARE(list->itemBubble(999)->plainText()->toPlainText(), QStringLiteral("question 0"));
    }
};

QTEST_MAIN(TestChatMessagesList)
#include "tst_chat_messages_list.moc"
