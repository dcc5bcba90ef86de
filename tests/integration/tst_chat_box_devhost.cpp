// The send flow of the conversation area against devhost over real TLS:
// the question, the placeholder and the typed-out reply, the title of a new
// conversation, what is sent, and the service's failures.

#include "support/api_service_test_access.h"
#include "support/devhost_process.h"

#include "app/components/bubble_text.h"
#include "app/components/chat_box.h"
#include "app/components/chat_messages_list.h"
#include "app/components/message_bubble.h"
#include "app/components/prompt_field.h"
#include "app/components/typing_message.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/current_typing_id.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "support/conversation_store_test.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using json = nlohmann::ordered_json;

namespace {

json bodyOf(const json &request)
{
    const QByteArray body = QByteArray::fromBase64(QByteArray::fromStdString(request["body"].get<std::string>()));
    return json::parse(body.toStdString());
}

} // namespace

class TestChatBoxDevhost : public ConversationStoreTest
{
    Q_OBJECT

private:
    QTemporaryDir _state;
    DevhostProcess _devhost;
    std::unique_ptr<ConversationFlow> _flow;
    std::unique_ptr<ChatBox> _box;
    LogTail _log;

    static QString errorLine(const QString &text) { return AppLogger::mark(AppLogger::Level::Error) + " " + text; }

    void _send(const QString &text)
    {
        _box->promptField()->setPlainText(text);
        QTest::keyClick(_box->promptField(), Qt::Key_Return);
    }

    int _count(const char *path) { return static_cast<int>(_devhost.requestsFor(path).size()); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_startLog());
        QVERIFY(_state.isValid());
        _devhost.start(_state.path() + QStringLiteral("/devhost-state"));
        qputenv(HttpSession::extraCaVariable, _devhost.caPath().toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _devhost.host()}});
    }

    void init()
    {
        _devhost.reset();
        QVERIFY(_prepareStore());
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken)).ok());
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "ann@example.org", "google", std::nullopt})).ok());
        QVERIFY(_loadStore());
        _flow = std::make_unique<ConversationFlow>(chatHistory, appSettings, apiService);
        _box = std::make_unique<ChatBox>(chatHistory, *_flow);
        _box->resize(700, 600);
        _box->show();
        _log.mark();
    }

    void cleanup()
    {
        // Let a pending flow and the namings it started end before the next
        // case starts a new store.
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QTRY_VERIFY_WITH_TIMEOUT(_namingsEnded(_log) >= _namedConversations(), 20000);
        _box.reset();
        _flow.reset();
        QVERIFY(postedEventsHandled());
    }

    // A first question: the question and "Thinking..." appear, the reply
    // takes the placeholder's place and is typed out, and the conversation
    // gets the service's title.
    void aFirstQuestionIsAnsweredTypedAndNamed()
    {
        appSettings.setHasRealtimeInfo(true);
        _send(QStringLiteral("  How do  magnets work?  \n\n"));
        QVERIFY(_flow->isSending());
        QTRY_COMPARE(entries(chatHistory.currentChat()).value(1), QStringLiteral("thinking:Thinking..."));
        QCOMPARE(entries(chatHistory.currentChat()).value(0), QStringLiteral("user:How do  magnets work?"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);

        const ChatPtr chat = chatHistory.currentChat();
        QCOMPARE(chat->messages().size(), 2);
        const ChatMessagePtr reply = chat->messages().at(1);
        QCOMPARE(reply->role(), QStringLiteral("model"));
        QVERIFY(reply->markdown().contains(QStringLiteral("How do  magnets work?")));
        QVERIFY(reply->markdown().contains(QStringLiteral("search tool: on")));

        // The placeholder's bubble turned into the reply's typing view.
        ChatMessagesList *list = _box->messagesList();
        QVERIFY(list);
        QCOMPARE(list->itemCount(), 2);
        MessageBubble *bubble = list->itemBubble(0);
        QVERIFY(bubble && bubble->typingView());
        QTRY_VERIFY_WITH_TIMEOUT(!bubble->typingView()->isTyping(), 20000);
        QVERIFY(!currentTypingId.value());
        QVERIFY(bubble->typingView()->textView()->toPlainText().contains(QStringLiteral("devhost reply")));

        // What was sent: the question only, and the search-tool switch.
        const json generate = bodyOf(_devhost.lastRequest(QStringLiteral("/api/generate")));
        QCOMPARE(QString::fromStdString(generate.dump()),
                 QStringLiteral(R"({"messages":[{"role":"user","markdown":"How do  magnets work?"}],"useSearchTool":true})"));
        QTRY_COMPARE(chatHistory.currentChat()->title, QStringLiteral("How do magnets work?"));
        const json naming = bodyOf(_devhost.lastRequest(QStringLiteral("/api/namechat")));
        QCOMPARE(naming["messages"].size(), 2u);
        QVERIFY(_log.lines().contains(AppLogger::mark(AppLogger::Level::Info)
                                      + QStringLiteral(" new chat title: How do magnets work?")));
        appSettings.setHasRealtimeInfo(false);
    }

    void aSendToAnExistingConversationIsNotNamed()
    {
        _send(QStringLiteral("first"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QTRY_COMPARE(_count("/api/namechat"), 1);
        _send(QStringLiteral("second"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(entries(chatHistory.currentChat()).size(), 4);
        const json generate = bodyOf(_devhost.lastRequest(QStringLiteral("/api/generate")));
        QCOMPARE(generate["messages"].size(), 3u);
        // One more question, answered: a naming the second one started
        // would have reached the service before it.
        _send(QStringLiteral("third"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(_count("/api/generate"), 3);
        QCOMPARE(_count("/api/namechat"), 1);
        QCOMPARE(_namingsEnded(_log), 1);
    }

    // No reply: the placeholder becomes the greyed notice; the title still
    // comes.
    void aServerErrorBecomesTheNotice()
    {
        _devhost.addRule(json{{"path", "/api/generate"}, {"status", 500}, {"json", {{"error", "boom"}}}});
        _send(QStringLiteral("question"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:question", "error:Failed to get response."}));
        QVERIFY(_box->messagesList()->itemBubble(0)->textColor().alpha() == 128);
        QTRY_COMPARE(chatHistory.currentChat()->title, QStringLiteral("question"));
        QVERIFY(!_log.lines().filter(QStringLiteral("callGenerate: response.statusCode = 500")).isEmpty());
    }

    // A failed request turns the placeholder into a notice that says what
    // failed; the notice stays when the next send gets its reply.
    void aFailedRequestBecomesANotice()
    {
        // Every attempt fails: the network layer itself repeats a request
        // once when the connection closes without an answer.
        _devhost.addRule(json{{"path", "/api/generate"}, {"action", "close"}, {"times", -1}});
        _send(QStringLiteral("one"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        const QString notice = QStringLiteral("error:") + ConversationFlow::noAnswerText;
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:one", notice}));
        QVERIFY(!_log.lines()
                     .filter(QStringLiteral("ERROR: could not callGenerate() due to: Failed to perform"))
                     .isEmpty());
        _devhost.reset();
        _send(QStringLiteral("two"));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        const QStringList after = entries(chatHistory.currentChat());
        QCOMPARE(after.size(), 4);
        QCOMPARE(after.mid(0, 3), (QStringList{"user:one", notice, "user:two"}));
        QVERIFY(after.at(3).startsWith(QStringLiteral("model:")));
    }

    // A conversation deleted while its reply is pending gets the store's
    // error line and nothing else.
    void aConversationDeletedWhileItsReplyIsPending()
    {
        _devhost.addRule(json{{"path", "/api/generate"}, {"delayMs", 800}});
        _send(QStringLiteral("doomed"));
        QTRY_COMPARE(entries(chatHistory.currentChat()).size(), 2);
        const QString id = chatHistory.currentChatId();
        QVERIFY(runTask(chatHistory.deleteChat(id)).ok());
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        // The naming that followed the reply has ended, and the title it
        // set made nothing.
        QTRY_COMPARE_WITH_TIMEOUT(_namingsEnded(_log), 1, 20000);
        QVERIFY(postedEventsHandled());
        QVERIFY(chatHistory.chats().isEmpty());
        QVERIFY(!QFileInfo::exists(_root->path() + QStringLiteral("/Documents/chats/") + id + QStringLiteral(".chat")));
        const QStringList errors = _log.lines().filter(AppLogger::mark(AppLogger::Level::Error));
        QVERIFY2(errors.contains(errorLine(QStringLiteral("ERROR: replaceThinking() could not find chat \"%1\".").arg(id))),
                 qPrintable(errors.join('\n')));
    }
};

QTEST_MAIN(TestChatBoxDevhost)
#include "tst_chat_box_devhost.moc"
