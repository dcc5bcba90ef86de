// A conversation end to end on the desktop: the real program on an X
// display, devhost as the service, the keyboard driven with xdotool and the
// screen read through the accessibility tree (chat_accessibility.py):
// signed out, a question gives the two "error" bubbles and no request;
// signed in (through the browser), a first question shows the question,
// "Thinking..." and the typed reply, and its sidebar entry gets devhost's
// title; Enter while a reply is pending clears the field and sends nothing;
// a failed request turns "Thinking..." into a notice that says what failed; and
// the saved file decrypts, with the key from the keyring, to exactly the
// conversation on screen.

#include "support/chat_screen.h"
#include "support/desktop_program.h"

#include "app/components/markdown_blocks.h"
#include "host/crypto/aes_cipher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>


using json = nlohmann::ordered_json;

using desktop::ChatScreen;

namespace {

const QString reminder = QStringLiteral("I want to help, but first you must sign in. Click the avatar above \u2B06.");

// The text a reply shows: its Markdown rendered as the bubble renders it.
QString shownText(const QString &markdown)
{
    InertTextDocument document;
    MarkdownRenderer renderer(&document);
    renderer.reset(markdown);
    return document.toPlainText();
}

// The conversations saved under the folder, decrypted with the key.
QList<json> savedConversations(const QString &folder, const QByteArray &key)
{
    QList<json> conversations;
    QDirIterator files(folder, {QStringLiteral("*.chat")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (!file.open(QIODevice::ReadOnly)) {
            continue;
        }
        const json envelope = json::parse(file.readAll().toStdString());
        const QByteArray iv = QByteArray::fromBase64(QByteArray::fromStdString(envelope["iv"].get<std::string>()),
                                                     QByteArray::Base64UrlEncoding);
        const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(envelope["cipher"].get<std::string>()));
        conversations << json::parse(AesCipher::decrypt(key, iv, cipher).toStdString());
    }
    return conversations;
}

int requestCount(DevhostProcess &devhost, const char *path)
{
    return static_cast<int>(devhost.requestsFor(path).size());
}

} // namespace

class TestChatDesktop : public QObject
{
    Q_OBJECT

private:
    desktop::DevhostDesktop _desktop;
    DevhostProcess &_devhost = _desktop.devhost();

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        _desktop.approveSignIns();
    }

    void cleanupTestCase() { _desktop.stop(); }

    void aConversationEndToEnd()
    {
        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        _desktop.useHeadlessBrowser(program);
        QVERIFY(program.start());
        const qint64 pid = program.pid();
        const auto stopBrowsers = qScopeGuard([&] { _desktop.stopBrowsers(); });

        // Signed out: the question and the reminder as two "error" bubbles,
        // and no request.
        ChatScreen screen =
            ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.prompt.has_value() && !s.entries.isEmpty(); }, 60000);
        QVERIFY2(screen.prompt, qPrintable(screen.describe()));
        QCOMPARE(screen.entries, QStringList{"New Chat"});
        QVERIFY(desktop::typeAndEnter(pid, QStringLiteral("What time is it?")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.bubbles.size() == 2; });
        QVERIFY2(screen.bubbles == (QStringList{"What time is it?", reminder}), qPrintable(screen.describe()));
        QCOMPARE(screen.prompt.value_or(QStringLiteral("?")), QString());
        QCOMPARE(screen.entries, (QStringList{"New Chat", "What time is it?"}));
        QCOMPARE(requestCount(_devhost, "/api/generate"), 0);

        // Sign in through the browser, then start a new conversation.
        QVERIFY(desktop::click(pid, QStringLiteral("Sign in")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.signedIn; }, 90000);
        QVERIFY2(screen.signedIn, qPrintable(screen.describe() + program.logLines().join(u'\n')));
        QVERIFY(desktop::click(pid, QStringLiteral("New Chat")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.bubbles.isEmpty(); });
        QVERIFY2(screen.bubbles.isEmpty(), qPrintable(screen.describe()));

        // A first question: the question and "Thinking..." while the reply is
        // held back; Enter meanwhile clears the field and sends nothing.
        _devhost.addRule(json{{"path", "/api/generate"}, {"delayMs", 3000}});
        QVERIFY(desktop::typeAndEnter(pid, QStringLiteral("How do magnets work?")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.bubbles.size() == 2; });
        QVERIFY2(screen.bubbles == (QStringList{"How do magnets work?", "Thinking..."}), qPrintable(screen.describe()));
        QVERIFY(desktop::typeAndEnter(pid, QStringLiteral("Never sent")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.prompt == QString(); });
        QCOMPARE(screen.prompt.value_or(QStringLiteral("?")), QString());

        // The reply is typed out in place of the placeholder, and the entry
        // takes devhost's title (the first five words of the question).
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) {
            return s.bubbles.size() == 2 && s.replyFinished();
        });
        QVERIFY2(screen.bubbles.size() == 2 && screen.bubbles[1].startsWith(QStringLiteral("devhost reply")),
                 qPrintable(screen.describe()));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) { return s.entries.value(1) == QStringLiteral("How do magnets work?"); });
        QCOMPARE(screen.entries, (QStringList{"New Chat", "How do magnets work?", "What time is it?"}));
        QCOMPARE(requestCount(_devhost, "/api/generate"), 1);
        QVERIFY(!_devhost.lastRequest(QStringLiteral("/api/generate"))["body"].get<std::string>().empty());
        const QByteArray sent =
            QByteArray::fromBase64(QByteArray::fromStdString(_devhost.lastRequest(QStringLiteral("/api/generate"))["body"].get<std::string>()));
        QVERIFY2(!sent.contains("Never sent"), sent.constData());

        // A failed request turns "Thinking..." into a notice that stays.
        _devhost.reset();
        _devhost.addRule(json{{"path", "/api/generate"}, {"action", "close"}, {"times", -1}});
        QVERIFY(desktop::typeAndEnter(pid, QStringLiteral("Second question")));
        QVERIFY(QTest::qWaitFor(
            [&] { return program.logLines().join(u'\n').contains(QStringLiteral("ERROR: could not callGenerate() due to:")); },
            30000));
        const QString notice = QStringLiteral("Could not reach the service: it did not answer. Check the network "
                                              "connection and try again.");
        screen = ChatScreen::waitFor(pid, [&](const ChatScreen &s) { return s.bubbles.mid(2).contains(notice); });
        QVERIFY2(screen.bubbles.mid(2) == (QStringList{"Second question", notice}), qPrintable(screen.describe()));
        _devhost.reset();
        QVERIFY(desktop::typeAndEnter(pid, QStringLiteral("Third question")));
        screen = ChatScreen::waitFor(pid, [](const ChatScreen &s) {
            return s.bubbles.size() == 6 && s.replyFinished();
        });
        QVERIFY2(screen.bubbles.size() == 6, qPrintable(screen.describe()));
        QCOMPARE(screen.bubbles.mid(2, 3), (QStringList{"Second question", notice, "Third question"}));

        // The saved file holds exactly what is on screen.
        const QByteArray key = QByteArray::fromBase64(desktop::keyringValue(QStringLiteral("chat_encryption_key")).toLatin1(),
                                                      QByteArray::Base64UrlEncoding);
        QCOMPARE(key.size(), 32);
        const QList<json> saved = savedConversations(program.root(), key);
        QCOMPARE(saved.size(), 2);
        const auto conversation = std::find_if(saved.cbegin(), saved.cend(), [](const json &chat) {
            return chat["title"] == "How do magnets work?";
        });
        QVERIFY(conversation != saved.cend());
        QStringList roles;
        QStringList shown;
        for (const json &message : (*conversation)["messages"]) {
            const QString role = QString::fromStdString(message["role"].get<std::string>());
            const QString markdown = QString::fromStdString(message["markdown"].get<std::string>());
            roles << role;
            shown << (role == QLatin1String("model") ? shownText(markdown) : markdown);
        }
        QCOMPARE(roles, (QStringList{"user", "model", "user", "error", "user", "model"}));
        QCOMPARE(shown, screen.bubbles);
        qInfo().noquote() << "on screen and in the file:\n" << screen.bubbles.join(QStringLiteral("\n---\n"));
    }
};

QTEST_MAIN(TestChatDesktop)
#include "tst_chat_desktop.moc"
