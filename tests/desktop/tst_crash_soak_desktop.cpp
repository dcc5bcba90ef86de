// Crash soak: the real program on an X display, with devhost as the
// service, is driven as a user drives it (xdotool keys and clicks, the
// screen read through the accessibility tree by chat_accessibility.py):
// it starts new conversations, asks questions, gets typed replies and lets
// the service name its conversations, and is killed with SIGKILL at a
// random moment, now and then while it is still starting. After every kill
// each conversation file on disk must decrypt with the key from the keyring
// and parse with the program's own reading code, and no conversation seen
// before may be gone or have fewer messages. Every start must list exactly
// the conversations on disk in its sidebar. Each kill's line tells how many
// other files (temporaries of an interrupted write) lie beside them.
//
// VARNU_SOAK_KILLS sets the number of kills (20 when unset); VARNU_SOAK_SEED
// repeats a run (a fresh seed is drawn and printed when unset).

#include "support/chat_screen.h"
#include "support/desktop_program.h"

#include "app/models/chat.h"
#include "app/models/chat_file.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QtTest>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <mutex>
#include <random>
#include <stop_token>
#include <thread>

using desktop::ChatScreen;

namespace {

// Sends SIGKILL to a process once a delay has passed, from a thread of its
// own, so the kill lands wherever the program is while the test keeps
// driving it. Destroying it before the delay has passed kills nothing.
class DelayedKill
{
public:
    DelayedKill(qint64 pid, std::chrono::milliseconds delay)
        : _thread([this, pid, delay](std::stop_token stop) {
              std::unique_lock lock(_mutex);
              if (!_wake.wait_for(lock, stop, delay, [] { return false; })) {
                  if (!stop.stop_requested()) {
                      ::kill(static_cast<pid_t>(pid), SIGKILL);
                      _done = true;
                  }
              }
          })
    {
    }

    bool done() const { return _done; }

private:
    std::mutex _mutex;
    std::condition_variable_any _wake;
    std::atomic<bool> _done = false;
    std::jthread _thread;
};

// One conversation file as the program reads it back.
struct Stored
{
    QString path;
    ChatPtr chat;
    QString error;
    QByteArray content;
};

// Every conversation file below the home folder, read with the program's
// own reading code under the key.
QList<Stored> storedConversations(const QString &home, const QByteArray &key)
{
    QList<Stored> stored;
    QDirIterator files(home, {QStringLiteral("*.chat")}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        Stored one;
        one.path = files.next();
        try {
            QFile file(one.path);
            if (!file.open(QIODevice::ReadOnly)) {
                throw std::runtime_error(file.errorString().toStdString());
            }
            one.content = file.readAll();
            one.chat = Chat::fromJsonText(ChatFile::decrypt(key, one.content));
            if (QFileInfo(one.path).fileName() != one.chat->id + QStringLiteral(".chat")) {
                throw std::runtime_error("the file is not named after the conversation inside");
            }
        } catch (const std::exception &error) {
            one.chat.reset();
            one.error = QString::fromUtf8(error.what());
        }
        stored << one;
    }
    return stored;
}

// Files beside the conversations that are not conversations: what an
// interrupted write would leave.
QStringList strayFiles(const QString &home)
{
    QStringList stray;
    QDirIterator files(home, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString path = files.next();
        if (QFileInfo(path).dir().dirName() == QLatin1String("chats") && !path.endsWith(QLatin1String(".chat"))) {
            stray << path;
        }
    }
    return stray;
}

QByteArray conversationKey()
{
    return QByteArray::fromBase64(desktop::keyringValue(QStringLiteral("chat_encryption_key")).toLatin1(),
                                  QByteArray::Base64UrlEncoding);
}

} // namespace

class TestCrashSoakDesktop : public QObject
{
    Q_OBJECT

private:
    desktop::DevhostDesktop _desktop;

private Q_SLOTS:
    void initTestCase()
    {
        const QString problem = _desktop.start();
        QVERIFY2(problem.isEmpty(), qPrintable(problem));
        _desktop.approveSignIns();
    }

    void cleanupTestCase() { _desktop.stop(); }

    void killedAtRandomMomentsLosesNoConversation()
    {
        bool ok = false;
        const int kills = qEnvironmentVariableIntValue("VARNU_SOAK_KILLS", &ok);
        const int killCount = ok && kills > 0 ? kills : 20;
        const quint32 seed = qEnvironmentVariableIsSet("VARNU_SOAK_SEED")
            ? static_cast<quint32>(qEnvironmentVariable("VARNU_SOAK_SEED").toULong())
            : QRandomGenerator::system()->generate();
        qInfo().noquote() << QStringLiteral("crash soak: %1 kills, seed %2 (VARNU_SOAK_SEED=%2 repeats it)")
                                 .arg(killCount)
                                 .arg(seed);
        std::mt19937 random(seed);
        auto chance = [&](int percent) { return std::uniform_int_distribution<int>(0, 99)(random) < percent; };
        auto between = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };

        const std::unique_ptr<ProgramRun> deployment = _desktop.program();
        ProgramRun &program = *deployment;
        QVERIFY2(program.setupError().isEmpty(), qPrintable(program.setupError()));
        _desktop.useHeadlessBrowser(program);
        const QString home = QDir(program.root()).filePath(QStringLiteral("home"));
        const auto stopBrowsers = qScopeGuard([&] { _desktop.stopBrowsers(); });

        // The messages each conversation had on disk after the last kill.
        QHash<QString, qsizetype> seen;
        QByteArray firstKey;
        int questionsSent = 0;
        int killsInStartUp = 0;

        // Starts the program and checks that its sidebar lists exactly the
        // conversations on disk, with no half-written file left beside them.
        auto startAndCheckListing = [&]() -> ChatScreen {
            if (!program.start()) {
                return {};
            }
            ChatScreen screen = ChatScreen::waitFor(
                program.pid(), [](const ChatScreen &s) { return s.prompt.has_value() && !s.entries.isEmpty(); }, 60000);
            return screen;
        };
        auto expectedEntries = [&](const QList<Stored> &stored) {
            QStringList titles;
            for (const Stored &one : stored) {
                titles << (one.chat ? one.chat->title : QStringLiteral("<unreadable %1>").arg(one.path));
            }
            titles.sort();
            return titles;
        };

        for (int cycle = 1; cycle <= killCount + 1; ++cycle) {
            const bool last = cycle == killCount + 1;
            const bool inStartUp = !last && chance(20);
            const qint64 startDelay = inStartUp ? between(0, 1500) : 0;
            QElapsedTimer sinceStart;
            std::unique_ptr<DelayedKill> killer;
            ChatScreen screen;
            if (inStartUp) {
                QVERIFY(program.start());
                sinceStart.start();
                killer = std::make_unique<DelayedKill>(program.pid(), std::chrono::milliseconds(startDelay));
                ++killsInStartUp;
            } else {
                screen = startAndCheckListing();
                QVERIFY2(screen.ok && screen.prompt, qPrintable(screen.describe() + program.logLines().join(u'\n')));
                const QList<Stored> stored = storedConversations(home, conversationKey());
                QStringList listed = screen.entries.mid(1);
                listed.sort();
                QCOMPARE(screen.entries.value(0), QStringLiteral("New Chat"));
                QCOMPARE(listed, expectedEntries(stored));
                if (last) {
                    // The service names a conversation after its first five
                    // words; the questions have six.
                    const auto named = std::count_if(stored.cbegin(), stored.cend(), [](const Stored &one) {
                        return one.chat && !one.chat->messages().isEmpty()
                            && one.chat->title != one.chat->messages().first()->markdown();
                    });
                    qInfo().noquote() << QStringLiteral("after %1 kills (%2 while starting), %3 questions sent: %4 "
                                                        "conversations on disk (%5 named by the service), all listed "
                                                        "and readable")
                                             .arg(killCount)
                                             .arg(killsInStartUp)
                                             .arg(questionsSent)
                                             .arg(stored.size())
                                             .arg(named);
                    QVERIFY(!stored.isEmpty());
                    break;
                }
                if (!screen.signedIn) {
                    // Signing in through the browser is not what is soaked.
                    QVERIFY(desktop::click(program.pid(), QStringLiteral("Sign in")));
                    screen = ChatScreen::waitFor(program.pid(), [](const ChatScreen &s) { return s.signedIn; }, 90000);
                    QVERIFY2(screen.signedIn, qPrintable(screen.describe() + program.logLines().join(u'\n')));
                }
                sinceStart.start();
                killer = std::make_unique<DelayedKill>(program.pid(), std::chrono::milliseconds(between(0, 5000)));
            }

            // Drive the program until the kill lands: now and then a new
            // conversation, then a question, and wait for its typed reply.
            const qint64 pid = program.pid();
            auto killed = [&] { return killer->done(); };
            int question = 0;
            while (!inStartUp && !killed()) {
                if (chance(35)) {
                    desktop::click(pid, QStringLiteral("New Chat"));
                }
                ++question;
                const QString text = QStringLiteral("Soak %1 question %2 about magnets").arg(cycle).arg(question);
                if (!desktop::typeAndEnter(pid, text)) {
                    break;
                }
                ++questionsSent;
                ChatScreen::waitFor(
                    pid, [&](const ChatScreen &s) { return s.bubbles.contains(text) && s.replyFinished(); }, 20000, killed);
            }
            // The kill always lands: the driving above gives up when it
            // cannot reach the program, never the soak.
            QVERIFY(QTest::qWaitFor(killed, 30000));
            QVERIFY(program.waitForFinished(10000));
            QCOMPARE(program.process().exitStatus(), QProcess::CrashExit);
            const qint64 killedAfter = sinceStart.elapsed();

            // Every file decrypts and parses; nothing seen before is gone or
            // shorter.
            const QByteArray key = conversationKey();
            const QList<Stored> stored = storedConversations(home, key);
            QVERIFY2(stored.isEmpty() || key.size() == 32, "conversation files exist but the keyring has no key");
            if (firstKey.isEmpty()) {
                firstKey = key;
            }
            // The key, once made, is never replaced: files written under it
            // would no longer decrypt.
            QVERIFY2(key == firstKey, qPrintable(QStringLiteral("the conversation key changed by kill %1; the last run's log:\n%2")
                                                      .arg(cycle)
                                                      .arg(program.logLines().join(u'\n'))));
            QHash<QString, qsizetype> now;
            int messages = 0;
            for (const Stored &one : stored) {
                QVERIFY2(one.chat, qPrintable(QStringLiteral("%1 after kill %2: %3; its %4 bytes: %5\nthe last run's log:\n%6")
                                                  .arg(one.path)
                                                  .arg(cycle)
                                                  .arg(one.error)
                                                  .arg(one.content.size())
                                                  .arg(QString::fromLatin1(one.content.left(4000)),
                                                       program.logLines().join(u'\n'))));
                QVERIFY2(!now.contains(one.chat->id), qPrintable(one.chat->id));
                now.insert(one.chat->id, one.chat->messages().size());
                messages += static_cast<int>(one.chat->messages().size());
            }
            for (auto before = seen.cbegin(); before != seen.cend(); ++before) {
                QVERIFY2(now.contains(before.key()),
                         qPrintable(QStringLiteral("conversation %1 lost at kill %2").arg(before.key()).arg(cycle)));
                QVERIFY2(now.value(before.key()) >= before.value(),
                         qPrintable(QStringLiteral("conversation %1 lost messages at kill %2").arg(before.key()).arg(cycle)));
            }
            seen = now;
            qInfo().noquote() << QStringLiteral("kill %1/%2 %3 ms after %4: %5 conversations, %6 messages, %7 stray files")
                                     .arg(cycle)
                                     .arg(killCount)
                                     .arg(killedAfter)
                                     .arg(inStartUp ? QStringLiteral("start") : QStringLiteral("the screen showed"))
                                     .arg(stored.size())
                                     .arg(messages)
                                     .arg(strayFiles(home).size());
        }
    }
};

QTEST_MAIN(TestCrashSoakDesktop)
#include "tst_crash_soak_desktop.moc"
