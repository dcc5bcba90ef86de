// A conversation end to end on the desktop: the real program on an X
// display, devhost as the service, the keyboard driven with xdotool and the
// screen read through the accessibility tree (chat_accessibility.py):
// signed out, a question gives the two "error" bubbles and no request;
// signed in (through the browser), a first question shows the question,
// "Thinking..." and the typed reply, and its sidebar entry gets devhost's
// title; Enter while a reply is pending clears the field and sends nothing;
// a failed request leaves "Thinking..." until the next send removes it; and
// the saved file decrypts, with the key from the keyring, to exactly the
// conversation on screen.

#include "integration/devhost_process.h"
#include "support/desktop_session.h"
#include "support/program_run.h"

#include "app/components/markdown_blocks.h"
#include "host/crypto/aes_cipher.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

using json = nlohmann::ordered_json;

using desktop::run;

namespace {

const QString reminder = QStringLiteral("I want to help, but first you must sign in. Click the avatar above \u2B06.");
const QString script = QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/chat_accessibility.py");

// What the screen shows, through the accessibility tree.
struct Screen
{
    QStringList entries;
    QStringList bubbles;
    std::optional<QString> prompt;
    bool signedIn = false;
    bool ok = false;
    QString raw;
};

Screen look(qint64 pid)
{
    Screen screen;
    int exitCode = -1;
    screen.raw = run(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("state"), QString::number(pid)},
                     &exitCode);
    const QJsonObject state = QJsonDocument::fromJson(screen.raw.toUtf8()).object();
    if (exitCode != 0 || state.isEmpty()) {
        return screen;
    }
    for (const QJsonValue &entry : state.value(QStringLiteral("entries")).toArray()) {
        screen.entries << entry.toString();
    }
    for (const QJsonValue &bubble : state.value(QStringLiteral("bubbles")).toArray()) {
        screen.bubbles << bubble.toString();
    }
    if (state.value(QStringLiteral("prompt")).isString()) {
        screen.prompt = state.value(QStringLiteral("prompt")).toString();
    }
    screen.signedIn = state.value(QStringLiteral("signedIn")).toBool();
    screen.ok = true;
    return screen;
}

// Waits until the screen passes the check; the last look either way.
Screen waitForScreen(qint64 pid, const std::function<bool(const Screen &)> &check, int milliseconds = 30000)
{
    Screen last;
    // The caller checks the last look, which tells more than a time-out.
    static_cast<void>(QTest::qWaitFor(
        [&] {
            last = look(pid);
            return last.ok && check(last);
        },
        milliseconds));
    return last;
}

QString describe(const Screen &screen)
{
    return QStringLiteral("entries: [%1]\nbubbles: [%2]\nprompt: %3\n%4")
        .arg(screen.entries.join(QStringLiteral(" | ")), screen.bubbles.join(QStringLiteral(" | ")),
             screen.prompt.value_or(QStringLiteral("<none>")), screen.raw.left(2000));
}

bool xdotool(const QStringList &arguments)
{
    int exitCode = -1;
    run(QStringLiteral("xdotool"), arguments, &exitCode);
    return exitCode == 0;
}

// Puts the keyboard focus into the prompt field, types the text and
// presses Enter.
bool typeAndEnter(qint64 pid, const QString &text)
{
    const QString window = run(QStringLiteral("xdotool"), {QStringLiteral("search"), QStringLiteral("--pid"),
                                                           QString::number(pid), QStringLiteral("--onlyvisible"),
                                                           QStringLiteral("--name"), QStringLiteral(".")})
                               .split(u'\n', Qt::SkipEmptyParts)
                               .value(0)
                               .trimmed();
    if (window.isEmpty() || !xdotool({QStringLiteral("windowfocus"), QStringLiteral("--sync"), window})) {
        return false;
    }
    int exitCode = -1;
    run(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("focus"), QString::number(pid)}, &exitCode);
    QTest::qWait(200);
    return exitCode == 0 && xdotool({QStringLiteral("type"), QStringLiteral("--delay"), QStringLiteral("20"), text})
        && xdotool({QStringLiteral("key"), QStringLiteral("Return")});
}

bool click(qint64 pid, const QString &name)
{
    int exitCode = -1;
    const QStringList where =
        run(QStringLiteral("/usr/bin/python3"), {script, QStringLiteral("where"), QString::number(pid), name}, &exitCode)
            .trimmed()
            .split(u' ');
    return exitCode == 0 && where.size() == 2
        && xdotool({QStringLiteral("mousemove"), where[0], where[1], QStringLiteral("click"), QStringLiteral("1")});
}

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
    QTemporaryDir _root;
    DevhostProcess _devhost;
    desktop::SessionHelpers _helpers;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(qEnvironmentVariableIsSet("DISPLAY"));
        QVERIFY(_helpers.ensure());
        _devhost.start(_root.filePath(QStringLiteral("devhost-state")));
        _devhost.control({{"autoApproveSignIn", true},
                          {"user", {{"name", "Ada Lovelace"}, {"email", "ada@example.com"}, {"idProvider", "devhost"}}}});
    }

    void cleanupTestCase()
    {
        _helpers.stop();
    }

    void aConversationEndToEnd()
    {
        ProgramRun program;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        const QByteArray env = "VARNU_HOST=" + _devhost.host().toUtf8() + "\n";
        program.setAsset(QStringLiteral(".env"), env);
        program.setAsset(QStringLiteral(".env.release"), env);
        const QString noHandlers = _root.filePath(QStringLiteral("no-desktop-files"));
        QDir().mkpath(noHandlers);
        const QString browserPids = _root.filePath(QStringLiteral("browser.pids"));
        QProcessEnvironment &environment = program.environment();
        environment.insert(QStringLiteral("VARNU_EXTRA_CA_FILE"), _devhost.caPath());
        environment.insert(QStringLiteral("BROWSER"), QStringLiteral(VARNU_SOURCE_DIR "/tests/desktop/headless-chromium.sh"));
        environment.insert(QStringLiteral("VARNU_TEST_BROWSER_PIDS"), browserPids);
        environment.insert(QStringLiteral("XDG_DATA_DIRS"), noHandlers);
        environment.remove(QStringLiteral("XDG_CURRENT_DESKTOP"));
        environment.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        QVERIFY(program.start());
        const qint64 pid = program.pid();
        const auto stopBrowsers = qScopeGuard([&] {
            QFile pids(browserPids);
            if (pids.open(QIODevice::ReadOnly)) {
                for (const QByteArray &browser : pids.readAll().split('\n')) {
                    if (browser.toInt() > 0) {
                        ::kill(browser.toInt(), SIGTERM);
                    }
                }
            }
            program.kill();
        });

        // Signed out: the question and the reminder as two "error" bubbles,
        // and no request.
        Screen screen =
            waitForScreen(pid, [](const Screen &s) { return s.prompt.has_value() && !s.entries.isEmpty(); }, 60000);
        QVERIFY2(screen.prompt, qPrintable(describe(screen)));
        QCOMPARE(screen.entries, QStringList{"New Chat"});
        QVERIFY(typeAndEnter(pid, QStringLiteral("What time is it?")));
        screen = waitForScreen(pid, [](const Screen &s) { return s.bubbles.size() == 2; });
        QVERIFY2(screen.bubbles == (QStringList{"What time is it?", reminder}), qPrintable(describe(screen)));
        QCOMPARE(screen.prompt.value_or(QStringLiteral("?")), QString());
        QCOMPARE(screen.entries, (QStringList{"New Chat", "What time is it?"}));
        QCOMPARE(requestCount(_devhost, "/api/generate"), 0);

        // Sign in through the browser, then start a new conversation.
        QVERIFY(click(pid, QStringLiteral("Sign in")));
        screen = waitForScreen(pid, [](const Screen &s) { return s.signedIn; }, 90000);
        QVERIFY2(screen.signedIn, qPrintable(describe(screen) + program.logLines().join(u'\n')));
        QVERIFY(click(pid, QStringLiteral("New Chat")));
        screen = waitForScreen(pid, [](const Screen &s) { return s.bubbles.isEmpty(); });
        QVERIFY2(screen.bubbles.isEmpty(), qPrintable(describe(screen)));

        // A first question: the question and "Thinking..." while the reply is
        // held back; Enter meanwhile clears the field and sends nothing.
        _devhost.addRule(json{{"path", "/api/generate"}, {"delayMs", 3000}});
        QVERIFY(typeAndEnter(pid, QStringLiteral("How do magnets work?")));
        screen = waitForScreen(pid, [](const Screen &s) { return s.bubbles.size() == 2; });
        QVERIFY2(screen.bubbles == (QStringList{"How do magnets work?", "Thinking..."}), qPrintable(describe(screen)));
        QVERIFY(typeAndEnter(pid, QStringLiteral("Never sent")));
        screen = waitForScreen(pid, [](const Screen &s) { return s.prompt == QString(); });
        QCOMPARE(screen.prompt.value_or(QStringLiteral("?")), QString());

        // The reply is typed out in place of the placeholder, and the entry
        // takes devhost's title (the first five words of the question).
        screen = waitForScreen(pid, [](const Screen &s) {
            return s.bubbles.size() == 2 && s.bubbles[1].contains(QStringLiteral("search tool: off"))
                && !s.bubbles[1].contains(QChar(u'\u258C'));
        });
        QVERIFY2(screen.bubbles.size() == 2 && screen.bubbles[1].startsWith(QStringLiteral("devhost reply")),
                 qPrintable(describe(screen)));
        screen = waitForScreen(pid, [](const Screen &s) { return s.entries.value(1) == QStringLiteral("How do magnets work?"); });
        QCOMPARE(screen.entries, (QStringList{"New Chat", "How do magnets work?", "What time is it?"}));
        QCOMPARE(requestCount(_devhost, "/api/generate"), 1);
        QVERIFY(!_devhost.lastRequest(QStringLiteral("/api/generate"))["body"].get<std::string>().empty());
        const QByteArray sent =
            QByteArray::fromBase64(QByteArray::fromStdString(_devhost.lastRequest(QStringLiteral("/api/generate"))["body"].get<std::string>()));
        QVERIFY2(!sent.contains("Never sent"), sent.constData());

        // A failed request leaves "Thinking..."; the next send removes it.
        _devhost.reset();
        _devhost.addRule(json{{"path", "/api/generate"}, {"action", "close"}, {"times", -1}});
        QVERIFY(typeAndEnter(pid, QStringLiteral("Second question")));
        QVERIFY(QTest::qWaitFor(
            [&] { return program.logLines().join(u'\n').contains(QStringLiteral("ERROR: could not callGenerate() due to:")); },
            30000));
        screen = look(pid);
        QVERIFY2(screen.bubbles.mid(2) == (QStringList{"Second question", "Thinking..."}), qPrintable(describe(screen)));
        _devhost.reset();
        QVERIFY(typeAndEnter(pid, QStringLiteral("Third question")));
        screen = waitForScreen(pid, [](const Screen &s) {
            return s.bubbles.size() == 5 && s.bubbles[4].contains(QStringLiteral("search tool: off"))
                && !s.bubbles[4].contains(QChar(u'\u258C'));
        });
        QVERIFY2(screen.bubbles.size() == 5, qPrintable(describe(screen)));
        QCOMPARE(screen.bubbles.mid(2, 2), (QStringList{"Second question", "Third question"}));
        QVERIFY(program.logLines().join(u'\n').contains(QStringLiteral("WARNING: Removing a message from ChatMessagesList")));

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
        QCOMPARE(roles, (QStringList{"user", "model", "user", "user", "model"}));
        QCOMPARE(shown, screen.bubbles);
        qInfo().noquote() << "on screen and in the file:\n" << screen.bubbles.join(QStringLiteral("\n---\n"));
    }
};

QTEST_MAIN(TestChatDesktop)
#include "tst_chat_desktop.moc"
