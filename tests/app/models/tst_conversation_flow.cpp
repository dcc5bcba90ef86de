// The conversation flow without any view: what a send records, the reply
// in place of the placeholder, the title of a new conversation, the failed
// and refused replies and what the user reads about them, and one question in flight at a time. The service is
// a loopback HTTPS server whose answers the cases choose; no widget exists
// in this program, so every reply here lands with no view to receive it.

#include "support/loopback_http_server.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/current_typing_id.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "support/api_service_test_access.h"
#include "support/conversation_store_test.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>
#include <optional>

namespace {

LoopbackHttpServer::Route markdown(const QByteArray &text, bool held = false)
{
    return {200, "application/json", "{\"markdown\":\"" + text + "\"}", held};
}

} // namespace

class TestConversationFlow : public ConversationStoreTest
{
    Q_OBJECT

private:
    QTemporaryDir _tlsRoot;
    std::optional<LoopbackTls> _tls;
    std::unique_ptr<LoopbackHttpServer> _service;
    std::unique_ptr<ConversationFlow> _flow;
    LogTail _log;

    static QString line(AppLogger::Level level, const QString &text)
    {
        return AppLogger::mark(level) + QLatin1Char(' ') + text;
    }

    void _signIn()
    {
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "ann@example.org", "google", std::nullopt})).ok());
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
    }

    int _requests(const QString &path) const { return int(_service->requested.count(path)); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_startLog());
        // The stand-in service's authority, trusted before the HTTP session
        // is first used.
        QVERIFY(_tlsRoot.isValid());
        _tls = makeLoopbackTls(_tlsRoot.path());
        qputenv(HttpSession::extraCaVariable, QFile::encodeName(_tls->caPath));
    }

    void init()
    {
        QVERIFY(_startStore());
        _service = std::make_unique<LoopbackHttpServer>(*_tls);
        _service->setRoute(QStringLiteral("/api/generate"), markdown("the reply"));
        _service->setRoute(QStringLiteral("/api/namechat"), markdown("  A title  "));
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _service->hostAndPort()}});
        _flow = std::make_unique<ConversationFlow>(chatHistory, appSettings, apiService);
        _log.mark();
    }

    void cleanup()
    {
        // Let a pending flow and the namings it started end before the next
        // case resets the store.
        _service->release();
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(_namingsEnded(_log), _namedConversations(), 20000);
        QVERIFY(postedEventsHandled());
        _flow.reset();
        _service.reset();
    }

    void normalisation_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("sent");
        QTest::newRow("plain") << "hello" << "hello";
        QTest::newRow("spaces around, empty lines, inner spaces and a trailing tab")
            << "  two words  \n\n   \nsecond  line\t" << "two words\nsecond  line";
        QTest::newRow("only white space") << " \t\n \n\t" << "";
        QTest::newRow("carriage returns and tabs around lines") << "\tone\r\n\r\ntwo \r" << "one\ntwo";
        QTest::newRow("inner white space stays") << "a \t b" << "a \t b";
        QTest::newRow("non-breaking space trimmed") << "\u00A0x\u00A0" << "x";
    }

    void normalisation()
    {
        QFETCH(QString, typed);
        QFETCH(QString, sent);
        QCOMPARE(ConversationFlow::normalisePrompt(typed), sent);
    }

    void aBlankTextIsNotTaken_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::newRow("empty") << "";
        QTest::newRow("spaces, tabs and line breaks") << "  \t\n \n\t ";
    }

    void aBlankTextIsNotTaken()
    {
        QFETCH(QString, typed);
        _signIn();
        QVERIFY(!_flow->send(typed));
        QVERIFY(postedEventsHandled());
        QVERIFY(chatHistory.chats().isEmpty());
        QVERIFY(!_flow->isSending());
        QCOMPARE(_service->requested, QStringList());
    }

    // Signed out: the prompt and the reminder as two "error" messages in a
    // new conversation titled with the prompt; no request, no pending state.
    void signedOutRecordsTwoErrorMessages()
    {
        QSignalSpy sending(_flow.get(), &ConversationFlow::sendingChanged);
        QVERIFY(_flow->send(QStringLiteral("  What time is it?\n")));
        QTRY_COMPARE(entries(chatHistory.currentChat()),
                     (QStringList{"error:What time is it?",
                                  "error:I want to help, but first you must sign in. Click the avatar above \u2B06."}));
        QCOMPARE(chatHistory.currentChat()->title, QStringLiteral("What time is it?"));
        QCOMPARE(sending.count(), 0);

        // A question signed in, in a new conversation, is sent and named:
        // by its end, whatever the signed-out send would have started has
        // shown, and nothing has.
        _signIn();
        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        QVERIFY(_flow->send(QStringLiteral("Signed in now")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QTRY_COMPARE(_namingsEnded(_log), 1);
        QCOMPARE(sending.count(), 2);
        QCOMPARE(_service->requested, (QStringList{"/api/generate", "/api/namechat"}));
        QCOMPARE(entries(_chat(QStringLiteral("What time is it?"))),
                 (QStringList{"error:What time is it?",
                              "error:I want to help, but first you must sign in. Click the avatar above \u2B06."}));
        QCOMPARE(_log.lines().filter(QStringLiteral("ERROR")), QStringList());
    }

    // Signed in: the question and "Thinking..." while the service answers,
    // then the reply in the placeholder's place; a new conversation gets the
    // service's title, a later send to it asks for none.
    void aQuestionIsAnsweredAndANewConversationNamed()
    {
        _signIn();
        _service->setRoute(QStringLiteral("/api/generate"), markdown("the reply", true));
        QSignalSpy sending(_flow.get(), &ConversationFlow::sendingChanged);
        QVERIFY(_flow->send(QStringLiteral("How do magnets work?")));
        QVERIFY(_flow->isSending());
        QTRY_VERIFY_WITH_TIMEOUT(_service->requested.contains(QStringLiteral("/api/generate")), 20000);
        QCOMPARE(entries(chatHistory.currentChat()),
                 (QStringList{"user:How do magnets work?", "thinking:Thinking..."}));
        QVERIFY(_flow->isSending());

        _service->release();
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(sending.count(), 2);
        QCOMPARE(sending.at(0).at(0).toBool(), true);
        QCOMPARE(sending.at(1).at(0).toBool(), false);
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:How do magnets work?", "model:the reply"}));
        QTRY_COMPARE(chatHistory.currentChat()->title, QStringLiteral("A title"));
        QVERIFY(_log.lines().contains(line(AppLogger::Level::Info, QStringLiteral("new chat title:   A title  "))));

        QVERIFY(_flow->send(QStringLiteral("And why?")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        // One more question to the same conversation, answered: a naming
        // the last one started would have reached the service before it.
        QVERIFY(_flow->send(QStringLiteral("And then?")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(_requests(QStringLiteral("/api/generate")), 3);
        QCOMPARE(_requests(QStringLiteral("/api/namechat")), 1);
        QCOMPARE(entries(chatHistory.currentChat()).size(), 6);
        QCOMPARE(_namingsEnded(_log), 1);
    }

    // The service answers without a reply: the placeholder becomes the
    // notice, and a new conversation is still named.
    void noReplyBecomesTheNotice_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::newRow("server error") << 500 << QByteArray("{\"error\":\"boom\"}");
        QTest::newRow("error field") << 200 << QByteArray("{\"error\":\"no\"}");
        QTest::newRow("no markdown field") << 200 << QByteArray("{}");
        QTest::newRow("server error with a page") << 500 << QByteArray("<html>Internal error</html>");
    }

    void noReplyBecomesTheNotice()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        _signIn();
        _service->setRoute(QStringLiteral("/api/generate"), {status, "application/json", body, false});
        QVERIFY(_flow->send(QStringLiteral("question")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:question", "error:Failed to get response."}));
        QTRY_COMPARE(chatHistory.currentChat()->title, QStringLiteral("A title"));
    }

    // The request fails without a reply: the failure is logged and the
    // placeholder becomes a notice that says what failed, so nothing
    // promises an answer that will not come. The notice stays out of the
    // next request, and the next send to the conversation works.
    void aFailedRequestBecomesANotice_data()
    {
        QTest::addColumn<QString>("fault");
        QTest::addColumn<QString>("notice");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no tokens") << "tokens" << ConversationFlow::signedOutText
                                   << "User tokens are missing from the session.";
        QTest::newRow("connection refused") << "refused" << ConversationFlow::noAnswerText
                                            << "Failed to perform POST request: ";
        QTest::newRow("untrusted certificate") << "certificate" << ConversationFlow::untrustedCertificateText
                                               << "Failed to perform POST request: ";
        QTest::newRow("no answer in time") << "silent" << ConversationFlow::noAnswerText
                                           << "Failed to perform POST request: ";
        QTest::newRow("answer is not JSON") << "html" << ConversationFlow::unreadableAnswerText
                                            << "[json.exception.parse_error.101]";
        QTest::newRow("answer is not an object") << "array" << ConversationFlow::unreadableAnswerText
                                                 << "Expected a JSON object, got array";
        QTest::newRow("markdown is not a text") << "number" << ConversationFlow::unreadableAnswerText
                                                << "Expected \"markdown\" to be a text or null, got number";
    }

    void aFailedRequestBecomesANotice()
    {
        QFETCH(QString, fault);
        QFETCH(QString, notice);
        QFETCH(QString, logged);
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{"Ann", "ann@example.org", "google", std::nullopt})).ok());
        if (fault != QLatin1String("tokens")) {
            QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        }
        // A server whose authority nobody trusts, and a port nobody listens on.
        LoopbackHttpServer stranger;
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const QString closedPort = QStringLiteral("127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        const auto restoreTimeout = qScopeGuard([] { HttpSession::instance().setDurations({}); });
        if (fault == QLatin1String("refused")) {
            Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), closedPort}});
        } else if (fault == QLatin1String("certificate")) {
            Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), stranger.hostAndPort()}});
        } else if (fault == QLatin1String("silent")) {
            HttpSession::Durations silence;
            silence.inactivityTimeout = std::chrono::milliseconds(300);
            HttpSession::instance().setDurations(silence);
            _service->setRoute(QStringLiteral("/api/generate"), markdown("never seen", true));
        } else if (fault == QLatin1String("html")) {
            _service->setRoute(QStringLiteral("/api/generate"), {200, "text/html", "<html>Bad gateway</html>", false});
        } else if (fault == QLatin1String("array")) {
            _service->setRoute(QStringLiteral("/api/generate"), {200, "application/json", "[1,2]", false});
        } else if (fault == QLatin1String("number")) {
            _service->setRoute(QStringLiteral("/api/generate"), {200, "application/json", "{\"markdown\":5}", false});
        }

        QVERIFY(_flow->send(QStringLiteral("one")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:one", "error:" + notice}));
        const QString failureLine =
            line(AppLogger::Level::Error, QStringLiteral("ERROR: could not callGenerate() due to: "));
        const QStringList failures = _log.lines().filter(failureLine);
        QCOMPARE(failures.size(), 1);
        QVERIFY2(failures.first().startsWith(failureLine + logged), qPrintable(failures.first()));

        // The service works again: the notice stays where it is and is not
        // sent; the new question gets its reply.
        _service->release();
        HttpSession::instance().setDurations({});
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _service->hostAndPort()}});
        _service->setRoute(QStringLiteral("/api/generate"), markdown("the reply"));
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("i1"), QStringLiteral("r1"))).ok());
        QVERIFY(_flow->send(QStringLiteral("two")));
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QCOMPARE(entries(chatHistory.currentChat()),
                 (QStringList{"user:one", "error:" + notice, "user:two", "model:the reply"}));
    }

    // A second send while the first reply is pending is taken (its place
    // is cleared) but records and sends nothing.
    void aSecondSendWhileOneIsInFlightSendsNothing()
    {
        _signIn();
        _service->setRoute(QStringLiteral("/api/generate"), markdown("the reply", true));
        QVERIFY(_flow->send(QStringLiteral("first")));
        QTRY_VERIFY_WITH_TIMEOUT(_service->requested.contains(QStringLiteral("/api/generate")), 20000);
        QVERIFY(_flow->send(QStringLiteral("second")));
        QVERIFY(postedEventsHandled());
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:first", "thinking:Thinking..."}));
        _service->release();
        QTRY_VERIFY_WITH_TIMEOUT(!_flow->isSending(), 20000);
        QTRY_COMPARE(_requests(QStringLiteral("/api/namechat")), 1);
        QCOMPARE(_requests(QStringLiteral("/api/generate")), 1);
        QCOMPARE(entries(chatHistory.currentChat()), (QStringList{"user:first", "model:the reply"}));
        QCOMPARE(chatHistory.chats().size(), 1);
    }
};

QTEST_GUILESS_MAIN(TestConversationFlow)
#include "tst_conversation_flow.moc"
