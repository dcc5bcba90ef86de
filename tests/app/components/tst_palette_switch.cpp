// The desktop switching between light and dark while the chat window is
// open: the sidebar, the prompt row and the message bubbles take the new
// colours at once, as the header and footer do, without being rebuilt.

#include "app/components/chat_box.h"
#include "app/components/chat_colors.h"
#include "app/components/chat_sidebar.h"
#include "app/components/message_bubble.h"
#include "app/components/prompt_field.h"
#include "app/components/send_button.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/current_typing_id.h"
#include "app/my_app.h"
#include "support/conversation_store_test.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QApplication>
#include <QHBoxLayout>
#include <QtTest>

#include <memory>

namespace {

// What the desktop's platform theme reports, light or dark.
QPalette desktopPalette(bool dark)
{
    QPalette palette;
    palette.setColor(QPalette::Window, dark ? QColor(0x24, 0x24, 0x24) : QColor(0xF6, 0xF5, 0xF4));
    palette.setColor(QPalette::WindowText, dark ? QColor(0xEE, 0xEE, 0xEC) : QColor(0x2E, 0x34, 0x36));
    return palette;
}

QString describe(const QColor &color)
{
    return color.name(QColor::HexArgb);
}

} // namespace

class TestPaletteSwitch : public ConversationStoreTest
{
    Q_OBJECT

private:
    // Every colour the views use, against the chat colours of the brightness.
    static QStringList _wrongColors(QWidget *shell, bool dark)
    {
        const ChatColors expected = ChatColors::forBrightness(dark);
        QStringList wrong;
        const auto check = [&](const char *what, const QColor &actual, const QColor &wanted) {
            if (actual != wanted) {
                wrong << QStringLiteral("%1: %2, wanted %3").arg(QLatin1String(what), describe(actual), describe(wanted));
            }
        };
        auto *sidebar = shell->findChild<ChatSidebar *>();
        check("sidebar", sidebar->palette().color(QPalette::Window), expected.secondaryContainer);
        check("sidebar text", sidebar->palette().color(QPalette::WindowText), expected.onSecondaryContainer);
        auto *row = shell->findChild<QWidget *>(QStringLiteral("promptRow"));
        check("prompt row", row->palette().color(QPalette::Window), expected.tertiaryContainer);
        auto *box = shell->findChild<ChatBox *>();
        check("prompt text", box->promptField()->palette().color(QPalette::Text), expected.onTertiaryContainer);
        check("send button", box->sendButton()->color(), expected.onTertiaryContainer);
        const QList<MessageBubble *> bubbles = shell->findChildren<MessageBubble *>();
        if (bubbles.size() != 2) {
            wrong << QStringLiteral("%1 bubbles").arg(bubbles.size());
        }
        for (MessageBubble *bubble : bubbles) {
            if (bubble->message()->role() == QLatin1String("user")) {
                check("question bubble", bubble->color(), expected.primaryFixed);
                check("question text", bubble->textColor(), expected.onPrimaryFixed);
            } else {
                QColor greyed = expected.onSurface;
                greyed.setAlpha(128);
                check("notice bubble", bubble->color(), expected.surface);
                check("notice text", bubble->textColor(), greyed);
                check("notice text view", bubble->palette().color(QPalette::Text), greyed);
            }
        }
        return wrong;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_startLog());
        QVERIFY(_startStore());
    }

    void viewsFollowTheDesktopPalette()
    {
        QApplication::setPalette(desktopPalette(false));
        auto *home = new QWidget();
        auto *layout = new QHBoxLayout(home);
        layout->addWidget(new ChatSidebar(chatHistory, home));
        ConversationFlow flow(chatHistory, appSettings, apiService);
        layout->addWidget(new ChatBox(chatHistory, flow, home), 1);
        AppShell shell(home);
        shell.resize(800, 600);
        shell.show();
        QVERIFY(QTest::qWaitForWindowExposed(&shell));
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::user, "A question"))).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::error, "A notice"))).ok());
        QTRY_COMPARE(shell.findChildren<MessageBubble *>().size(), 2);

        QCOMPARE(_wrongColors(&shell, false), QStringList());
        QApplication::setPalette(desktopPalette(true));
        QCOMPARE(shell.brightness(), Brightness::Dark);
        QCOMPARE(_wrongColors(&shell, true), QStringList());
        QApplication::setPalette(desktopPalette(false));
        QCOMPARE(_wrongColors(&shell, false), QStringList());
    }
};

QTEST_MAIN(TestPaletteSwitch)
#include "tst_palette_switch.moc"
