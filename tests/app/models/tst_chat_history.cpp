#include "app/models/chat_history.h"
#include "app/models/current_typing_id.h"
#include "host/crypto/aes_cipher.h"
#include "support/chat_history_test_access.h"
#include "support/conversation_store_test.h"
#include "support/fake_secure_store.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"

#include <QAbstractItemModelTester>
#include <QAbstractListModel>
#include <QApplication>
#include <QCoro/QCoroTimer>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#include <sys/stat.h>

using json = nlohmann::ordered_json;

namespace {

const QString keyName = QStringLiteral("chat_encryption_key");

QByteArray fixedKey()
{
    QByteArray key;
    for (int i = 0; i < 32; ++i) {
        key.append(static_cast<char>(0xA0 + i));
    }
    return key;
}

QString keyText(const QByteArray &key)
{
    return QString::fromLatin1(key.toBase64(QByteArray::Base64UrlEncoding));
}

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return file.readAll();
}

void writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    QVERIFY2(file.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(file.write(bytes), bytes.size());
}

void setModified(const QString &path, const QDateTime &time)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadWrite));
    QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
}

// The content of a conversation file holding the given plaintext, made
// with our own cipher (the interoperability test checks it against OpenSSL).
QByteArray encryptedFile(const QByteArray &plaintext, const QByteArray &key = fixedKey())
{
    const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
    const QByteArray cipher = AesCipher::encrypt(key, iv, plaintext);
    return "{\"iv\":\"" + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\"" + cipher.toBase64() + "\"}";
}

// The plaintext of a conversation file, or an empty array when it does not decode.
QByteArray decryptFile(const QString &path, const QByteArray &key = fixedKey())
{
    try {
        const auto file = json::parse(readAll(path).toStdString());
        const QByteArray iv = QByteArray::fromBase64(QByteArray::fromStdString(file.at("iv").get<std::string>()),
                                                     QByteArray::Base64UrlEncoding);
        const QByteArray cipher = QByteArray::fromBase64(QByteArray::fromStdString(file.at("cipher").get<std::string>()));
        return AesCipher::decrypt(key, iv, cipher);
    } catch (const std::exception &) {
        return {};
    }
}

QByteArray chatForm(const QString &id, const QString &title, const QList<QPair<QString, QString>> &messages = {})
{
    json list = json::array();
    for (const auto &[role, text] : messages) {
        list.push_back(json{{"role", role.toStdString()}, {"markdown", text.toStdString()}});
    }
    json chat = json::object();
    chat["id"] = id.toStdString();
    chat["title"] = title.toStdString();
    chat["messages"] = list;
    return QByteArray::fromStdString(chat.dump());
}

QStringList ids(const QList<ChatPtr> &chats)
{
    QStringList result;
    for (const ChatPtr &chat : chats) {
        result << chat->id;
    }
    return result;
}

QString openssl()
{
    return QStandardPaths::findExecutable(QStringLiteral("openssl"));
}

QByteArray runOpenssl(const QStringList &arguments, const QByteArray &input)
{
    QProcess process;
    process.start(openssl(), arguments);
    if (!process.waitForStarted()) {
        return "<openssl did not start>";
    }
    process.write(input);
    process.closeWriteChannel();
    process.waitForFinished();
    if (process.exitStatus() != QProcess::NormalExit || process.exitCode() != 0) {
        return "<openssl failed: " + process.readAllStandardError() + ">";
    }
    return process.readAllStandardOutput();
}

// Child mode of this executable: saves one large conversation over and over
// until it is killed.
int runSaveLoop(const QString &root, const QString &key)
{
    const std::optional<FakeStores> stores = prepareConversationStore(root, StoreFolders::named);
    if (!stores) {
        return 2;
    }
    stores->secure->entries.insert(keyName, key);
    if (!loadConversationStore().isEmpty()) {
        return 2;
    }
    runTask(chatHistory.selectChat(QString()));
    if (!runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(
                     QStringLiteral("user"), QString(1 << 20, QLatin1Char('x')))))
             .ok()) {
        return 3;
    }
    const QString id = chatHistory.currentChatId();
    std::fprintf(stdout, "SAVE-LOOP-READY %s\n", qPrintable(id));
    std::fflush(stdout);
    for (int round = 0;; ++round) {
        runTask(chatHistory.setTitle(id, QStringLiteral("title %1").arg(round)));
    }
}

mode_t modeOf(const QString &path)
{
    struct stat info {};
    return ::stat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : mode_t(-1);
}

QCoro::Task<> awaitBoth(QCoro::Task<bool> first, QCoro::Task<bool> second)
{
    co_await std::move(first);
    co_await std::move(second);
}

// A list model of the conversations kept only from the store's fine-grained
// signals. Each row keeps the title and messages it was last told about.
// After every signal, and at every coarse notification, it compares itself
// with the store and notes any difference as a fault.
class ChatListMirror : public QAbstractListModel
{
public:
    explicit ChatListMirror(ChatHistory &history) : _history(history)
    {
        _chats = history.chats();
        for (const ChatPtr &chat : std::as_const(_chats)) {
            _texts.append(textOf(chat));
        }
        _currentId = history.currentChatId();

        connect(&history, &ChatHistory::chatInserted, this, [this](int index) {
            if (index < 0 || index > _chats.size() || index >= _history.chats().size()) {
                return fault(QStringLiteral("insert at %1").arg(index));
            }
            beginInsertRows({}, index, index);
            _chats.insert(index, _history.chats().at(index));
            _texts.insert(index, textOf(_chats.at(index)));
            endInsertRows();
            compare("insert");
        });
        connect(&history, &ChatHistory::chatRemoved, this, [this](int index) {
            if (index < 0 || index >= _chats.size()) {
                return fault(QStringLiteral("remove at %1").arg(index));
            }
            beginRemoveRows({}, index, index);
            _chats.removeAt(index);
            _texts.removeAt(index);
            endRemoveRows();
            compare("remove");
        });
        connect(&history, &ChatHistory::chatMoved, this, [this](int from, int to) {
            if (from < 0 || from >= _chats.size() || to < 0 || to >= _chats.size() || from == to) {
                return fault(QStringLiteral("move %1 to %2").arg(from).arg(to));
            }
            // The model's destination is the row before which the moved row
            // goes, counted before the move.
            beginMoveRows({}, from, from, {}, to > from ? to + 1 : to);
            _chats.move(from, to);
            _texts.move(from, to);
            endMoveRows();
            compare("move");
        });
        connect(&history, &ChatHistory::chatUpdated, this, [this](int index) {
            if (index < 0 || index >= _chats.size()) {
                return fault(QStringLiteral("update at %1").arg(index));
            }
            _texts[index] = textOf(_chats.at(index));
            Q_EMIT dataChanged(this->index(index), this->index(index));
            compare("update");
        });
        connect(&history, &ChatHistory::currentChatChanged, this,
                [this](const QString &previous, const QString &current) {
                    if (previous != _currentId || previous == current) {
                        fault(QStringLiteral("selection %1 -> %2 while %3 was selected")
                                  .arg(previous, current, _currentId));
                    }
                    _currentId = current;
                    compare("selection");
                });
        connect(&history, &ChatHistory::changed, this, [this] {
            compare("changed");
            for (qsizetype i = 0; i < _chats.size() && i < _history.chats().size(); ++i) {
                if (_texts.at(i) != textOf(_history.chats().at(i))) {
                    fault(QStringLiteral("row %1 shows %2").arg(i).arg(_texts.at(i).join(u'|')));
                }
            }
        });
    }

    int rowCount(const QModelIndex &parent) const override { return parent.isValid() ? 0 : int(_chats.size()); }
    QVariant data(const QModelIndex &index, int role) const override
    {
        if (!index.isValid() || role != Qt::DisplayRole) {
            return {};
        }
        return _texts.at(index.row()).first();
    }

    QList<ChatPtr> rows() const { return _chats; }
    QStringList rowText(int row) const { return _texts.at(row); }
    QString currentId() const { return _currentId; }
    QStringList faults() const { return _faults; }
    int signalsSeen() const { return _signals; }

private:
    static QStringList textOf(const ChatPtr &chat)
    {
        QStringList text{chat->title};
        for (const ChatMessagePtr &message : chat->messages()) {
            text << message->role() + QStringLiteral(": ") + message->markdown();
        }
        return text;
    }

    void fault(const QString &what) { _faults << what; }

    void compare(const char *after)
    {
        ++_signals;
        if (_chats != _history.chats()) {
            fault(QStringLiteral("after %1: %2 rows, the store has %3")
                      .arg(QLatin1String(after))
                      .arg(_chats.size())
                      .arg(_history.chats().size()));
        }
        if (_currentId != _history.currentChatId()) {
            fault(QStringLiteral("after %1: selection %2, the store has %3")
                      .arg(QLatin1String(after), _currentId, _history.currentChatId()));
        }
    }

    ChatHistory &_history;
    QList<ChatPtr> _chats;
    QList<QStringList> _texts;
    QString _currentId;
    QStringList _faults;
    int _signals = 0;
};

} // namespace

class TestChatHistory : public ConversationStoreTest
{
    Q_OBJECT

private:
    LogTail _log; // what the running test logged

    QString chatsDir() const { return _root->path() + QStringLiteral("/Documents/chats"); }
    QString chatPath(const QString &name) const { return chatsDir() + QLatin1Char('/') + name; }

    void writeChat(const QString &fileName, const QByteArray &plaintext, const QDateTime &modified = {})
    {
        QDir().mkpath(chatsDir());
        writeAll(chatPath(fileName), encryptedFile(plaintext));
        if (modified.isValid()) {
            setModified(chatPath(fileName), modified);
        }
    }

    static bool load() { return loadConversationStore().isEmpty(); }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_startLog());
        QVERIFY(!alog.logPath().isEmpty());
    }

    void init()
    {
        // The store makes its folders itself.
        QVERIFY(_prepareStore(StoreFolders::named));
        _secure->entries.insert(keyName, keyText(fixedKey()));
        _log.mark();
    }

    void newFolderGivesNothingAndFirstMessageCreatesAConversation()
    {
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);
        QVERIFY(load());
        QVERIFY(QFileInfo(chatsDir()).isDir());
        QCOMPARE(chatHistory.chats().size(), 0);
        QCOMPARE(chatHistory.currentChatId(), QString());
        QVERIFY(!chatHistory.currentChat());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(_log.lines(),
                 (QStringList{QStringLiteral("💡 ChatHistory.ensureInitialized()"),
                              QStringLiteral("💡   chatsDir = Directory: '%1'").arg(chatsDir())}));

        // The listener sees the file already written.
        QByteArray plaintextAtNotification;
        QMetaObject::Connection watch = connect(&chatHistory, &ChatHistory::changed, this, [&] {
            plaintextAtNotification = decryptFile(chatPath(chatHistory.currentChatId() + ".chat"));
        });
        auto message = std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hello \"there\"\nü"));
        const auto created = runTask(chatHistory.recordMessage(message));
        disconnect(watch);
        QVERIFY(created.ok());
        QCOMPARE(*created.value, true);
        QCOMPARE(chatHistory.chats().size(), 1);
        const ChatPtr chat = chatHistory.currentChat();
        QVERIFY(chat);
        QCOMPARE(chat->title, message->markdown());
        QCOMPARE(chat->messages().first(), message);
        const QByteArray expected = "{\"id\":\"" + chat->id.toUtf8()
            + "\",\"title\":\"Hello \\\"there\\\"\\n\xc3\xbc\",\"messages\":[{\"role\":\"user\",\"markdown\":"
              "\"Hello \\\"there\\\"\\n\xc3\xbc\"}]}";
        QCOMPARE(plaintextAtNotification, expected);
        QVERIFY(
            _log.lines().contains(QStringLiteral("💡 _saveChat: Wrote file \"%1\"").arg(chatPath(chat->id + ".chat"))));

        // Only the user may read the file.
        const QFileDevice::Permissions others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ReadOther | QFileDevice::WriteOther;
        QCOMPARE(QFileInfo(chatPath(chat->id + ".chat")).permissions() & others, QFileDevice::Permissions());
        // The file holds the compact {"iv","cipher"} form.
        const QByteArray file = readAll(chatPath(chat->id + ".chat"));
        static const QRegularExpression form(QStringLiteral("^\\{\"iv\":\"[A-Za-z0-9_-]{22}==\",\"cipher\":\"[A-Za-z0-9+/]+={0,2}\"\\}$"));
        QVERIFY2(form.match(QString::fromLatin1(file)).hasMatch(), file.constData());

        // A second message is appended to the selected conversation.
        const QDateTime before = chat->lastUpdated;
        QTest::qWait(5);
        const auto appended = runTask(
            chatHistory.recordMessage(std::make_shared<ChatMessage>(QStringLiteral("model"), QStringLiteral("Hi"))));
        QCOMPARE(*appended.value, false);
        QCOMPARE(chatHistory.chats().size(), 1);
        QCOMPARE(chat->messages().size(), 2);
        QVERIFY(chat->lastUpdated > before);
        QCOMPARE(Chat::fromJson(json::parse(decryptFile(chatPath(chat->id + ".chat")).toStdString()))->messages().size(),
                 2);
    }

    void loadsNewestFirstAndSelectsTheNewest()
    {
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        writeChat("old.chat", chatForm("old", "Old"), base);
        writeChat("new.chat", chatForm("new", "New", {{"user", "q"}, {"model", "a"}}), base.addSecs(200));
        writeChat("mid.chat", chatForm("mid", "Mid"), base.addSecs(100));
        writeChat("ignored.CHAT", chatForm("upper", "Upper"), base.addSecs(300));
        writeChat("ignored.txt", chatForm("txt", "Txt"), base.addSecs(300));
        QVERIFY(QDir().mkpath(chatPath("folder.chat")));
        // A pipe named like a conversation would block a read for ever.
        QCOMPARE(::mkfifo(QFile::encodeName(chatPath("pipe.chat")).constData(), 0600), 0);

        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"new", "mid", "old"}));
        QCOMPARE(chatHistory.currentChatId(), QStringLiteral("new"));
        QCOMPARE(chatHistory.currentChat()->messages().size(), 2);
        QCOMPARE(chatHistory.chats().last()->lastUpdated.toSecsSinceEpoch(), base.toSecsSinceEpoch());

        // Within a run, a recorded message moves its conversation to the front.
        QVERIFY(runTask(chatHistory.selectChat("old")).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "more"))).ok());
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"old", "new", "mid"}));
        // A rename does not reorder.
        QVERIFY(runTask(chatHistory.setTitle("mid", "Renamed")).ok());
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"old", "new", "mid"}));
    }

    void corruptedFilesAreSkippedAndLeftAlone_data()
    {
        QTest::addColumn<QByteArray>("content");

        const QByteArray iv = QByteArray::fromHex("000102030405060708090a0b0c0d0e0f");
        const QByteArray ivText = iv.toBase64(QByteArray::Base64UrlEncoding);
        const QByteArray goodCipher = AesCipher::encrypt(fixedKey(), iv, chatForm("x", "X")).toBase64();
        const auto fileOf = [](const QByteArray &ivPart, const QByteArray &cipherPart) {
            return "{\"iv\":" + ivPart + ",\"cipher\":" + cipherPart + "}";
        };
        // A block whose plaintext ends in 0x00 decrypts to a padding that is not valid.
        const QByteArray badPadding =
            AesCipher::encrypt(fixedKey(), iv, QByteArray(16, 'A').append(15, 'A').append('\0')).left(32).mid(16);
        QByteArray otherKey = fixedKey();
        otherKey[0] = 'k';

        QTest::newRow("empty file") << QByteArray();
        QTest::newRow("not JSON") << QByteArray("hello, world");
        QTest::newRow("JSON array") << QByteArray(R"(["iv","cipher"])");
        QTest::newRow("iv missing") << QByteArray("{\"cipher\":\"" + goodCipher + "\"}");
        QTest::newRow("cipher missing") << QByteArray("{\"iv\":\"" + ivText + "\"}");
        QTest::newRow("iv not a string") << fileOf("12", "\"" + goodCipher + "\"");
        QTest::newRow("cipher not a string") << fileOf("\"" + ivText + "\"", "null");
        QTest::newRow("iv bad base64") << fileOf("\"AA*AAAAAAAAAAAAAAAAAAA==\"", "\"" + goodCipher + "\"");
        QTest::newRow("iv standard alphabet") << fileOf("\"+/+/+/+/+/+/+/+/+/+/+w==\"", "\"" + goodCipher + "\"");
        QTest::newRow("iv too short") << fileOf("\"AAAAAAAAAAA=\"", "\"" + goodCipher + "\"");
        QTest::newRow("cipher bad base64") << fileOf("\"" + ivText + "\"", "\"%%%%\"");
        QTest::newRow("cipher not whole blocks") << fileOf("\"" + ivText + "\"", "\"" + QByteArray(15, 'c').toBase64() + "\"");
        QTest::newRow("wrong key") << encryptedFile(chatForm("x", "X"), otherKey);
        QTest::newRow("bad padding") << fileOf("\"" + ivText + "\"", "\"" + badPadding.toBase64() + "\"");
        QTest::newRow("plaintext not JSON") << encryptedFile("{\"id\":\"x\",");
        QTest::newRow("plaintext an array") << encryptedFile("[]");
        QTest::newRow("plaintext without title") << encryptedFile(R"({"id":"x","messages":[]})");
        QTest::newRow("plaintext with a bad message")
            << encryptedFile(R"({"id":"x","title":"t","messages":[{"role":"user"}]})");
        QTest::newRow("plaintext deeply nested") << encryptedFile(QByteArray(100000, '[') + QByteArray(100000, ']'));
    }

    void corruptedFilesAreSkippedAndLeftAlone()
    {
        QFETCH(QByteArray, content);
        writeChat("good.chat", chatForm("good", "Good"));
        QDir().mkpath(chatsDir());
        writeAll(chatPath("bad.chat"), content);
        const QDateTime modified = QFileInfo(chatPath("bad.chat")).lastModified();

        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), QStringList{"good"});
        QCOMPARE(chatHistory.currentChatId(), QStringLiteral("good"));
        QVERIFY(_log.lines().contains(
            QStringLiteral("⛔ ERROR: Cannot read the corrupted chat file \"%1\"").arg(chatPath("bad.chat"))));
        QCOMPARE(readAll(chatPath("bad.chat")), content);
        QCOMPARE(QFileInfo(chatPath("bad.chat")).lastModified(), modified);
    }

    // Many files are read in one pass on several threads: every readable
    // one arrives once with its own messages, and the unreadable ones,
    // wherever they fall, are reported one line each in the order of their
    // names.
    void manyFilesLoadWithTheirOwnMessagesAndReportTheBadOnesInOrder()
    {
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        const QList<int> bad{0, 63, 64, 65, 130, 199};
        QStringList expectedErrors;
        QStringList expectedIds;
        for (int i = 0; i < 200; ++i) {
            const QString name = QStringLiteral("c%1.chat").arg(i, 3, 10, QLatin1Char('0'));
            const QString id = QStringLiteral("c%1").arg(i, 3, 10, QLatin1Char('0'));
            if (bad.contains(i)) {
                QDir().mkpath(chatsDir());
                writeAll(chatPath(name), i % 2 ? encryptedFile("{\"id\":") : QByteArray("not a conversation"));
                expectedErrors << QStringLiteral("⛔ ERROR: Cannot read the corrupted chat file \"%1\"").arg(chatPath(name));
                continue;
            }
            const QString answer = QStringLiteral("answer \"%1\"\n").arg(i).repeated(i % 7 + 1);
            writeChat(name, chatForm(id, id, {{"user", id}, {"model", answer}}), base.addSecs(i));
            expectedIds.prepend(id);
        }

        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), expectedIds);
        for (const ChatPtr &chat : chatHistory.chats()) {
            const int i = chat->id.mid(1).toInt();
            const QList<ChatMessagePtr> &messages = chat->messages();
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.at(0)->markdown(), chat->id);
            QCOMPARE(messages.at(1)->markdown(), QStringLiteral("answer \"%1\"\n").arg(i).repeated(i % 7 + 1));
        }
        QCOMPARE(_log.lines().filter(QStringLiteral("Cannot read the corrupted chat file")), expectedErrors);
    }

    void anOversizedFileIsReportedWithoutBeingRead()
    {
        writeChat("good.chat", chatForm("good", "Good"));
        {
            QFile huge(chatPath("huge.chat"));
            QVERIFY(huge.open(QIODevice::WriteOnly));
            QVERIFY(huge.resize(ChatHistory::maxFileSize + 1)); // sparse: costs no disk space
        }
        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), QStringList{"good"});
        QVERIFY(_log.lines().contains(
            QStringLiteral("⛔ ERROR: Cannot read the corrupted chat file \"%1\"").arg(chatPath("huge.chat"))));
        QCOMPARE(QFileInfo(chatPath("huge.chat")).size(), ChatHistory::maxFileSize + 1);
    }

    void missingKeyIsCreatedAndOldFilesReportCorrupted()
    {
        writeChat("old.chat", chatForm("old", "Old"));
        const QByteArray before = readAll(chatPath("old.chat"));
        _secure->entries.clear();

        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 0);
        const QString created = _secure->entries.value(keyName);
        QCOMPARE(created.size(), 44);
        QCOMPARE(QByteArray::fromBase64(created.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        QVERIFY(created != keyText(fixedKey()));
        QVERIFY(_log.lines().contains(
            QStringLiteral("⛔ ERROR: Cannot read the corrupted chat file \"%1\"").arg(chatPath("old.chat"))));
        QCOMPARE(readAll(chatPath("old.chat")), before);

        // A new conversation uses the created key.
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "new"))).ok());
        const QByteArray key = QByteArray::fromBase64(created.toLatin1(), QByteArray::Base64UrlEncoding);
        QVERIFY(!decryptFile(chatPath(chatHistory.currentChatId() + ".chat"), key).isEmpty());
        QCOMPARE(_secure->entries.value(keyName), created);
    }

    void malformedUtf8IsReplacedNotFatal()
    {
        writeChat("u.chat", "{\"id\":\"u\",\"title\":\"bad \xff\xfe byte\",\"messages\":[{\"role\":\"user\","
                            "\"markdown\":\"cut \xe2\x82\"}]}");
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 1);
        QCOMPARE(chatHistory.chats().first()->title, QStringLiteral("bad \uFFFD\uFFFD byte"));
        QVERIFY(chatHistory.chats().first()->messages().first()->markdown().startsWith(QStringLiteral("cut \uFFFD")));
    }

    void renamedFileLoadsUnderItsInnerIdentifier()
    {
        writeChat("renamed.chat", chatForm("inner", "Inner"));
        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), QStringList{"inner"});

        QVERIFY(runTask(chatHistory.setTitle("inner", "New")).ok());
        QVERIFY(QFileInfo::exists(chatPath("inner.chat")));
        QVERIFY(QFileInfo::exists(chatPath("renamed.chat")));

        QVERIFY(runTask(chatHistory.deleteChat("inner")).ok());
        QVERIFY(!QFileInfo::exists(chatPath("inner.chat")));
        QVERIFY(QFileInfo::exists(chatPath("renamed.chat")));
        QCOMPARE(chatHistory.chats().size(), 0);
    }

    void copiedFileLoadsTwiceAndOperationsActOnTheFirst()
    {
        const QDateTime base = QDateTime::currentDateTime().addSecs(-600);
        writeChat("dup.chat", chatForm("dup", "Older", {{"thinking", "Thinking..."}}), base);
        writeChat("copy.chat", chatForm("dup", "Newer", {{"thinking", "Thinking..."}}), base.addSecs(60));
        QVERIFY(load());
        const QList<ChatPtr> chats = chatHistory.chats();
        QCOMPARE(ids(chats), (QStringList{"dup", "dup"}));
        QCOMPARE(chats[0]->title, QStringLiteral("Newer"));

        QVERIFY(runTask(chatHistory.replaceThinking("dup", std::make_shared<ChatMessage>("model", "A"))).ok());
        QCOMPARE(chats[0]->messages().first()->role(), QStringLiteral("model"));
        QCOMPARE(chats[1]->messages().first()->role(), QStringLiteral("thinking"));

        QVERIFY(runTask(chatHistory.deleteChat("dup")).ok());
        QCOMPARE(chatHistory.chats().size(), 0);
        QCOMPARE(chatHistory.currentChatId(), QString());
        QVERIFY(!QFileInfo::exists(chatPath("dup.chat")));
        QVERIFY(QFileInfo::exists(chatPath("copy.chat")));
    }

    void recordingWhileTheSelectionNamesNoConversation()
    {
        writeChat("a.chat", chatForm("a", "A"));
        QVERIFY(load());
        QVERIFY(runTask(chatHistory.selectChat("ghost")).ok());
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);
        const auto result = runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "lost")));
        QCOMPARE(*result.value, false);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(chatHistory.chats().first()->messages().size(), 0);
        QCOMPARE(QDir(chatsDir()).entryList(QDir::Files), QStringList{"a.chat"});
    }

    void placeholderReplacesStaleOnes()
    {
        writeChat("p.chat", chatForm("p", "P", {{"user", "q1"}, {"thinking", "Thinking..."}, {"user", "q2"},
                                                {"thinking", "Thinking..."}}));
        writeChat("other.chat", chatForm("other", "O", {{"thinking", "Thinking..."}}),
                  QDateTime::currentDateTime().addDays(-1));
        QVERIFY(load());
        QCOMPARE(chatHistory.currentChatId(), QStringLiteral("p"));

        QSignalSpy changed(&chatHistory, &ChatHistory::changed);
        QVERIFY(runTask(chatHistory.addThinkingPlaceholder("p")).ok());
        QCOMPARE(changed.count(), 1);
        const auto saved = json::parse(decryptFile(chatPath("p.chat")).toStdString());
        QCOMPARE(QByteArray::fromStdString(saved.dump()),
                 chatForm("p", "P", {{"user", "q1"}, {"user", "q2"}, {"thinking", "Thinking..."}}));
        QCOMPARE(chatHistory.chats().last()->messages().size(), 1); // the other conversation is untouched
    }

    // The placeholder goes wherever recordMessage puts a message; only a
    // known identifier has its stale placeholders removed first.
    void placeholderForAnEmptyOrUnknownIdentifier_data()
    {
        QTest::addColumn<QString>("chatId");
        QTest::addColumn<QString>("selected");
        QTest::addColumn<int>("conversations");
        QTest::addColumn<QStringList>("rolesOfSelected");

        QTest::newRow("empty id, nothing selected: new conversation")
            << QString() << QString() << 2 << QStringList{"thinking"};
        QTest::newRow("unknown id, nothing selected: new conversation")
            << QStringLiteral("ghost") << QString() << 2 << QStringList{"thinking"};
        QTest::newRow("empty id, one selected: appended as it is")
            << QString() << QStringLiteral("p") << 1 << QStringList{"user", "thinking", "thinking"};
        QTest::newRow("unknown id, one selected: appended as it is")
            << QStringLiteral("ghost") << QStringLiteral("p") << 1 << QStringList{"user", "thinking", "thinking"};
    }

    void placeholderForAnEmptyOrUnknownIdentifier()
    {
        QFETCH(QString, chatId);
        QFETCH(QString, selected);
        QFETCH(int, conversations);
        QFETCH(QStringList, rolesOfSelected);

        writeChat("p.chat", chatForm("p", "P", {{"user", "q"}, {"thinking", "Thinking..."}}));
        QVERIFY(load());
        QVERIFY(runTask(chatHistory.selectChat(selected)).ok());
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        QVERIFY(runTask(chatHistory.addThinkingPlaceholder(chatId)).ok());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(chatHistory.chats().size(), conversations);
        const ChatPtr current = chatHistory.currentChat();
        QVERIFY(current);
        QStringList roles;
        for (const ChatMessagePtr &message : current->messages()) {
            roles << message->role();
        }
        QCOMPARE(roles, rolesOfSelected);
        QCOMPARE(current->messages().last()->markdown(), QStringLiteral("Thinking..."));
        if (selected.isEmpty()) {
            QCOMPARE(current->title, QStringLiteral("Thinking..."));
            QCOMPARE(chatHistory.chats().first(), current);
        }
        QCOMPARE(decryptFile(chatPath(current->id + ".chat")), QByteArray::fromStdString(compactJson(current->toJson())));
    }

    void replaceThinking_data()
    {
        QTest::addColumn<bool>("selected");
        QTest::newRow("selected conversation") << true;
        QTest::newRow("other conversation") << false;
    }

    void replaceThinking()
    {
        QFETCH(bool, selected);
        writeChat("r.chat", chatForm("r", "R", {{"user", "q"}, {"thinking", "Thinking..."}}));
        writeChat("s.chat", chatForm("s", "S"), QDateTime::currentDateTime().addDays(-1));
        QVERIFY(load());
        if (!selected) {
            QVERIFY(runTask(chatHistory.selectChat("s")).ok());
        }
        currentTypingId.setValue(QStringLiteral("unrelated"));

        const ChatPtr chat = chatHistory.chats().first();
        const ChatMessagePtr placeholder = chat->messages().last();
        const QDateTime lastUpdated = chat->lastUpdated;
        QSignalSpy messageChanged(placeholder.get(), &ChatMessage::changed);
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        auto reply = std::make_shared<ChatMessage>("model", "**Answer**");
        QVERIFY(runTask(chatHistory.replaceThinking("r", reply)).ok());
        QCOMPARE(chat->messages().last(), placeholder);
        QCOMPARE(placeholder->role(), QStringLiteral("model"));
        QCOMPARE(placeholder->markdown(), QStringLiteral("**Answer**"));
        QCOMPARE(messageChanged.count(), 2);
        QCOMPARE(changed.count(), 1);
        QCOMPARE(chat->lastUpdated, lastUpdated);
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"r", "s"}));
        QCOMPARE(currentTypingId.value(), selected ? std::optional(placeholder->id()) : std::optional(QStringLiteral("unrelated")));
        QCOMPARE(decryptFile(chatPath("r.chat")), chatForm("r", "R", {{"user", "q"}, {"model", "**Answer**"}}));
    }

    void replaceThinkingFailures()
    {
        writeChat("n.chat", chatForm("n", "N", {{"user", "q"}}));
        QVERIFY(load());
        const QByteArray before = readAll(chatPath("n.chat"));
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        QVERIFY(runTask(chatHistory.replaceThinking("nope", std::make_shared<ChatMessage>("model", "x"))).ok());
        QVERIFY(runTask(chatHistory.replaceThinking("n", std::make_shared<ChatMessage>("model", "x"))).ok());
        QCOMPARE(_log.lines().mid(_log.lines().size() - 2),
                 (QStringList{QStringLiteral("⛔ ERROR: replaceThinking() could not find chat \"nope\"."),
                              QStringLiteral("⛔ ERROR: Chat has no \"thinking\" placeholder.")}));
        QCOMPARE(changed.count(), 0);
        QCOMPARE(readAll(chatPath("n.chat")), before);
        QCOMPARE(chatHistory.chats().first()->messages().first()->role(), QStringLiteral("user"));
    }

    void setTitle()
    {
        writeChat("t.chat", chatForm("t", "Old"));
        QVERIFY(load());
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        QVERIFY(runTask(chatHistory.setTitle("t", " \n\t ")).ok());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(chatHistory.chats().first()->title, QStringLiteral("Old"));

        QVERIFY(runTask(chatHistory.setTitle("t", "  A better title \n")).ok());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(chatHistory.chats().first()->title, QStringLiteral("A better title"));
        QCOMPARE(decryptFile(chatPath("t.chat")), chatForm("t", "A better title"));

        QVERIFY(runTask(chatHistory.setTitle("missing-id", "x")).ok());
        QCOMPARE(changed.count(), 1);
        QVERIFY(_log.lines().last().startsWith(QStringLiteral("⛔ ERROR: ")));
        QVERIFY(_log.lines().last().contains(QStringLiteral("missing-id")));
    }

    void selectChat()
    {
        writeChat("a.chat", chatForm("a", "A"));
        writeChat("b.chat", chatForm("b", "B"), QDateTime::currentDateTime().addDays(-1));
        QVERIFY(load());
        currentTypingId.setValue(QStringLiteral("typing"));
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        QVERIFY(runTask(chatHistory.selectChat("a")).ok());
        QCOMPARE(changed.count(), 0);
        QCOMPARE(currentTypingId.value(), std::optional(QStringLiteral("typing")));

        QVERIFY(runTask(chatHistory.selectChat("b")).ok());
        QCOMPARE(changed.count(), 1);
        QVERIFY(!currentTypingId.value());
        QCOMPARE(chatHistory.currentChat()->id, QStringLiteral("b"));

        QVERIFY(runTask(chatHistory.selectChat("")).ok());
        QCOMPARE(changed.count(), 2);
        QVERIFY(!chatHistory.currentChat());
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"a", "b"}));
    }

    void deleteChat()
    {
        writeChat("a.chat", chatForm("a", "A"));
        writeChat("b.chat", chatForm("b", "B"), QDateTime::currentDateTime().addDays(-1));
        QVERIFY(load());
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        QVERIFY(runTask(chatHistory.deleteChat("b")).ok());
        QCOMPARE(chatHistory.currentChatId(), QStringLiteral("a"));
        QVERIFY(!QFileInfo::exists(chatPath("b.chat")));

        QVERIFY(runTask(chatHistory.deleteChat("a")).ok());
        QCOMPARE(chatHistory.currentChatId(), QString());
        QVERIFY(!chatHistory.currentChat());
        QCOMPARE(chatHistory.chats().size(), 0);
        QCOMPARE(changed.count(), 2);

        // A conversation without a file is still removed from memory.
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "x"))).ok());
        QVERIFY(QFile::remove(chatPath(chatHistory.currentChatId() + ".chat")));
        QVERIFY(runTask(chatHistory.deleteChat(chatHistory.currentChatId())).ok());
        QCOMPARE(chatHistory.chats().size(), 0);
    }

    void deleteChatThatCannotBeDeletedChangesNothing()
    {
        writeChat("a.chat", chatForm("a", "A"));
        QVERIFY(load());
        // A non-empty folder in the file's place cannot be removed as a file, even by root.
        QVERIFY(QFile::remove(chatPath("a.chat")));
        QVERIFY(QDir().mkpath(chatPath("a.chat") + "/inside"));
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        const auto outcome = runTask(chatHistory.deleteChat("a"));
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->contains(chatPath("a.chat")), qPrintable(*outcome.error));
        QCOMPARE(ids(chatHistory.chats()), QStringList{"a"});
        QCOMPARE(chatHistory.currentChatId(), QStringLiteral("a"));
        QCOMPARE(changed.count(), 0);

        // Without a folder nothing can be deleted either.
        ChatHistoryTestAccess::reset();
        const auto noFolder = runTask(chatHistory.deleteChat("a"));
        QVERIFY(noFolder.error);
    }

    void failingSaveKeepsMemory()
    {
        writeChat("a.chat", chatForm("a", "A"));
        QVERIFY(load());
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);

        // The folder is gone and a file stands in its place.
        QVERIFY(QDir(chatsDir()).removeRecursively());
        writeAll(chatsDir(), "not a folder");
        const auto result = runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "kept")));
        QVERIFY(result.ok());
        QCOMPARE(*result.value, false);
        QVERIFY(_log.lines().last().startsWith(QStringLiteral("⛔ ERROR: chatHistory:_saveChat: ")));
        QVERIFY(_log.lines().last().contains(chatPath("a.chat")));
        QCOMPARE(chatHistory.chats().first()->messages().last()->markdown(), QStringLiteral("kept"));
        QCOMPARE(readAll(chatsDir()), QByteArray("not a folder"));
        QCOMPARE(changed.count(), 1);
    }

    // The system keychain answers asynchronously: its failures arrive after
    // the store's operations have suspended.
    void asynchronousSecureStore_data()
    {
        QTest::addColumn<bool>("keyPresent");
        QTest::addColumn<bool>("failing");

        QTest::newRow("key present") << true << false;
        QTest::newRow("no key yet") << false << false;
        QTest::newRow("store unreachable") << true << true;
    }

    void asynchronousSecureStore()
    {
        QFETCH(bool, keyPresent);
        QFETCH(bool, failing);

        writeChat("a.chat", chatForm("a", "A"));
        writeChat("b.chat", chatForm("b", "B"), QDateTime::currentDateTime().addDays(-1));
        FakeSecureStore *delayed = Facility<SecureStore>::install<FakeSecureStore>();
        delayed->asynchronous = true;
        if (keyPresent) {
            delayed->entries.insert(keyName, keyText(fixedKey()));
        }
        delayed->failing = failing;

        QVERIFY(load());
        const bool readable = keyPresent && !failing;
        QCOMPARE(ids(chatHistory.chats()), readable ? (QStringList{"a", "b"}) : QStringList());
        for (const QString name : {"a.chat", "b.chat"}) {
            QCOMPARE(_log.lines().contains(
                         QStringLiteral("⛔ ERROR: Cannot read the corrupted chat file \"%1\"").arg(chatPath(name))),
                     !readable);
        }

        const auto created = runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "next")));
        QVERIFY(created.ok());
        QCOMPARE(*created.value, !readable);
        const ChatPtr current = chatHistory.currentChat();
        QVERIFY(current);
        QCOMPARE(current->messages().last()->markdown(), QStringLiteral("next"));
        const QString path = chatPath(current->id + ".chat");
        if (failing) {
            QCOMPARE(_log.lines().last(), QStringLiteral("⛔ ERROR: chatHistory:_saveChat: secure store unavailable"));
            QVERIFY(!QFileInfo::exists(path));
        } else {
            const QByteArray key =
                QByteArray::fromBase64(delayed->entries.value(keyName).toLatin1(), QByteArray::Base64UrlEncoding);
            QCOMPARE(key.size(), 32);
            QCOMPARE(decryptFile(path, key), QByteArray::fromStdString(compactJson(current->toJson())));
            QCOMPARE(_log.lines().last(), QStringLiteral("💡 _saveChat: Wrote file \"%1\"").arg(path));
        }
    }

    // First run, and the keychain answers asynchronously: two saves that
    // start before any key exists must still end with one key.
    void concurrentFirstSavesCreateOneKey()
    {
        _secure->entries.clear();
        _secure->asynchronous = true;
        QVERIFY(load()); // an empty folder needs no key yet
        QCOMPARE(_secure->operations, QStringList());

        QCoro::Task<bool> first = chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "one"));
        const QString firstId = chatHistory.currentChatId();
        chatHistory.selectChat(QString());
        QCoro::Task<bool> second = chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "two"));
        const QString secondId = chatHistory.currentChatId();
        QVERIFY(firstId != secondId);
        QVERIFY(runTask(awaitBoth(std::move(first), std::move(second))).ok());

        QCOMPARE(_secure->operations.count(QStringLiteral("write ") + keyName), 1);
        const QByteArray key =
            QByteArray::fromBase64(_secure->entries.value(keyName).toLatin1(), QByteArray::Base64UrlEncoding);
        QCOMPARE(key.size(), 32);
        for (const QString &id : {firstId, secondId}) {
            QVERIFY2(!decryptFile(chatPath(id + ".chat"), key).isEmpty(), qPrintable(id));
        }

        // The next start reads both.
        ChatHistoryTestAccess::reset();
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 2);
        for (const QString &line : _log.lines()) {
            QVERIFY2(!line.contains(QStringLiteral("corrupted")), qPrintable(line));
        }
    }

    // A conversation deleted while its first save waits for the key (to be
    // read, or to be made) is not written when the key comes, so the next
    // start does not bring it back.
    void deletedWhileTheFirstSaveWaitsForTheKey_data()
    {
        QTest::addColumn<bool>("keyStored");
        QTest::newRow("key read") << true;
        QTest::newRow("key created") << false;
    }

    void deletedWhileTheFirstSaveWaitsForTheKey()
    {
        QFETCH(bool, keyStored);
        if (!keyStored) {
            _secure->entries.clear();
        }
        _secure->asynchronous = true;
        QVERIFY(load());  // an empty folder needs no key yet

        QCoro::Task<bool> recording = chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "gone"));
        const QString id = chatHistory.currentChatId();
        QVERIFY(!id.isEmpty());
        QVERIFY(_secure->operations.isEmpty());  // the key read is still on its way
        QVERIFY(runTask(chatHistory.deleteChat(id)).ok());
        QVERIFY(runTask(std::move(recording)).ok());
        QVERIFY(_secure->operations.contains(QStringLiteral("read ") + keyName));

        QVERIFY(!QFileInfo::exists(chatPath(id + ".chat")));
        ChatHistoryTestAccess::reset();
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 0);
    }

    // The folders the store makes, and the conversations folder itself, are
    // the user's alone, whatever the umask lets others have.
    void foldersAreTheUsersAlone_data()
    {
        QTest::addColumn<bool>("existing");  // the folders exist, open to all
        QTest::newRow("made by the store") << false;
        QTest::newRow("left open by an earlier version") << true;
    }

    void foldersAreTheUsersAlone()
    {
        QFETCH(bool, existing);
        const mode_t umaskBefore = ::umask(022);
        const auto restoreUmask = qScopeGuard([umaskBefore] { ::umask(umaskBefore); });
        const QString documents = _root->path() + QStringLiteral("/Documents");
        if (existing) {
            QVERIFY(QDir().mkpath(chatsDir()));
            QCOMPARE(modeOf(chatsDir()), mode_t(0755));
        }
        QVERIFY(load());
        QCOMPARE(modeOf(chatsDir()), mode_t(0700));
        // The documents folder is the user's to set when it was there.
        QCOMPARE(modeOf(documents), existing ? mode_t(0755) : mode_t(0700));
    }

    // The key is read once per load and kept for the run; saves use the
    // kept key; the secure store stays the only place it is written to.
    void keyIsReadOncePerLoadAndKept()
    {
        for (int i = 0; i < 5; ++i) {
            writeChat(QStringLiteral("c%1.chat").arg(i), chatForm(QStringLiteral("c%1").arg(i), "C"));
        }
        _secure->asynchronous = true;
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 5);
        const QStringList oneRead{QStringLiteral("read ") + keyName};
        QCOMPARE(_secure->operations, oneRead);

        // Saves use the kept key, even when the store cannot be reached.
        _secure->failing = true;
        QVERIFY(runTask(chatHistory.setTitle("c3", "Renamed")).ok());
        QVERIFY(runTask(chatHistory.selectChat("c1")).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "more"))).ok());
        QCOMPARE(_secure->operations, oneRead);
        QCOMPARE(decryptFile(chatPath("c3.chat")), chatForm("c3", "Renamed"));
        QCOMPARE(decryptFile(chatPath("c1.chat")), chatForm("c1", "C", {{"user", "more"}}));
        const QStringList errors = _log.lines().filter(QStringLiteral("ERROR"));
        QVERIFY2(errors.isEmpty(), qPrintable(errors.join(u'\n')));

        // A load that cannot read the key reports each file and keeps no
        // failure: the next save reads the key again.
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 0);
        QCOMPARE(_log.lines().filter(QStringLiteral("Cannot read the corrupted chat file")).size(), 5);
        QCOMPARE(_secure->operations, oneRead + oneRead);
        _secure->failing = false;
        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "again"))).ok());
        QCOMPARE(_secure->operations, oneRead + oneRead + oneRead);
        QVERIFY(!decryptFile(chatPath(chatHistory.currentChatId() + ".chat")).isEmpty());
    }

    // A list model kept only from the fine-grained signals, as the sidebar
    // keeps one, equals chats() at every signal and after every operation,
    // through interleaved operations and a reload.
    void fineGrainedSignalsKeepAListInStep()
    {
        _secure->entries.clear();
        _secure->asynchronous = true;
        QVERIFY(load());
        ChatListMirror mirror(chatHistory);
        QAbstractItemModelTester tester(&mirror, QAbstractItemModelTester::FailureReportingMode::QtTest);

        // Operations that interleave while the first key is created.
        QCoro::Task<bool> first = chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "one"));
        const QString firstId = chatHistory.currentChatId();
        chatHistory.selectChat(QString());
        QCoro::Task<bool> second = chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "two"));
        QCoro::Task<> renaming = chatHistory.setTitle(firstId, "First");
        QVERIFY(runTask(awaitBoth(std::move(first), std::move(second))).ok());
        QVERIFY(runTask(std::move(renaming)).ok());
        QCOMPARE(mirror.rows(), chatHistory.chats());
        QCOMPARE(mirror.rowText(1), (QStringList{"First", "user: one"}));

        // A reload replaces the list (the two files above no longer decrypt).
        const QDateTime base = QDateTime::currentDateTime().addDays(-1);
        writeChat("a.chat", chatForm("a", "A", {{"user", "q"}}), base.addSecs(30));
        writeChat("b.chat", chatForm("b", "B"), base.addSecs(20));
        writeChat("b-copy.chat", chatForm("b", "B copy"), base.addSecs(10));
        writeChat("c.chat", chatForm("c", "C"), base);
        _secure->entries.insert(keyName, keyText(fixedKey()));
        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), (QStringList{"a", "b", "b", "c"}));

        const auto message = [](const char *role, const char *text) {
            return std::make_shared<ChatMessage>(QString::fromLatin1(role), QString::fromLatin1(text));
        };
        QVERIFY(runTask(chatHistory.selectChat("c")).ok());
        QVERIFY(runTask(chatHistory.recordMessage(message("user", "to the front"))).ok());
        QCOMPARE(ids(chatHistory.chats()).first(), QStringLiteral("c"));
        QVERIFY(runTask(chatHistory.addThinkingPlaceholder("c")).ok());
        QVERIFY(runTask(chatHistory.replaceThinking("c", message("model", "answer"))).ok());
        QVERIFY(runTask(chatHistory.setTitle("b", "Renamed b")).ok());
        QVERIFY(runTask(chatHistory.selectChat("a")).ok());
        QVERIFY(runTask(chatHistory.recordMessage(message("user", "a again"))).ok());
        QVERIFY(runTask(chatHistory.deleteChat("b")).ok());
        QVERIFY(runTask(chatHistory.selectChat("")).ok());
        QVERIFY(runTask(chatHistory.addThinkingPlaceholder("")).ok());
        QVERIFY(runTask(chatHistory.deleteChat(chatHistory.currentChatId())).ok());
        QVERIFY(runTask(chatHistory.deleteChat("c")).ok());

        QCOMPARE(mirror.faults(), QStringList());
        QCOMPARE(mirror.rows(), chatHistory.chats());
        QCOMPARE(mirror.currentId(), chatHistory.currentChatId());
        QCOMPARE(ids(chatHistory.chats()), QStringList{"a"});
        QCOMPARE(chatHistory.currentChatId(), QString());
        QVERIFY(mirror.signalsSeen() > 20);
    }

    void unusableFolderIsReportedAndTheStoreStaysEmpty()
    {
        writeAll(_root->path() + "/Documents", "a file, not a folder");
        QSignalSpy changed(&chatHistory, &ChatHistory::changed);
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 0);
        QCOMPARE(changed.count(), 1);
        QVERIFY(!dialogService.pending().isEmpty());
        QCOMPARE(dialogService.pending().last(),
                 QStringLiteral("Chats folder error: Cannot create the folder \"%1\"").arg(chatsDir()));
    }

    void identifierThatIsNotAFileNameNeverLeavesTheFolder()
    {
        writeChat("evil.chat", chatForm("../../escaped", "E"));
        QVERIFY(load());
        QCOMPARE(ids(chatHistory.chats()), QStringList{"../../escaped"});
        QVERIFY(runTask(chatHistory.setTitle("../../escaped", "x")).ok());
        QVERIFY(_log.lines().last().startsWith(QStringLiteral("⛔ ERROR: chatHistory:_saveChat: ")));
        QDirIterator all(_root->path(), QDir::Files, QDirIterator::Subdirectories);
        QStringList files;
        while (all.hasNext()) {
            files << QFileInfo(all.next()).fileName();
        }
        QCOMPARE(files, QStringList{"evil.chat"});
        QVERIFY(runTask(chatHistory.deleteChat("../../escaped")).error);
        QCOMPARE(chatHistory.chats().size(), 1);
    }

    void interoperatesWithTheOpensslTool()
    {
        if (openssl().isEmpty()) {
            QSKIP("the openssl command is not installed");
        }
        const QByteArray keyHex = fixedKey().toHex();
        const QByteArray iv = QByteArray::fromHex("f0e1d2c3b4a5968778695a4b3c2d1e0f");
        const QByteArray plaintext = chatForm("ossl", "Från OpenSSL", {{"user", "Pöör \"q\"\n"}, {"model", "ok"}});
        const QByteArray cipher = runOpenssl(
            {"enc", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv", QString::fromLatin1(iv.toHex())},
            plaintext);
        QVERIFY2(!cipher.startsWith("<"), cipher.constData());
        QDir().mkpath(chatsDir());
        writeAll(chatPath("ossl.chat"), "{\"iv\":\"" + iv.toBase64(QByteArray::Base64UrlEncoding) + "\",\"cipher\":\""
                                            + cipher.toBase64() + "\"}");
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 1);
        const ChatPtr chat = chatHistory.chats().first();
        QCOMPARE(chat->title, QStringLiteral("Från OpenSSL"));
        QCOMPARE(chat->messages().first()->markdown(), QStringLiteral("Pöör \"q\"\n"));

        QVERIFY(runTask(chatHistory.setTitle("ossl", "Zurück – ✓")).ok());
        const auto file = json::parse(readAll(chatPath("ossl.chat")).toStdString());
        const QByteArray savedIv =
            QByteArray::fromBase64(QByteArray::fromStdString(file.at("iv").get<std::string>()), QByteArray::Base64UrlEncoding);
        QCOMPARE(savedIv.size(), 16);
        QVERIFY(savedIv != iv);
        const QByteArray decrypted =
            runOpenssl({"enc", "-d", "-aes-256-cbc", "-K", QString::fromLatin1(keyHex), "-iv",
                        QString::fromLatin1(savedIv.toHex())},
                       QByteArray::fromBase64(QByteArray::fromStdString(file.at("cipher").get<std::string>())));
        QCOMPARE(decrypted, QByteArray("{\"id\":\"ossl\",\"title\":\"Zur\xc3\xbc" "ck \xe2\x80\x93 \xe2\x9c\x93\","
                                       "\"messages\":[{\"role\":\"user\",\"markdown\":\"P\xc3\xb6\xc3\xb6r \\\"q\\\"\\n\"},"
                                       "{\"role\":\"model\",\"markdown\":\"ok\"}]}"));
    }

    void aKilledSaveNeverLeavesAHalfWrittenFile()
    {
        for (int round = 0; round < 4; ++round) {
            QProcess child;
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert("VARNU_SAVE_LOOP_ROOT", _root->path());
            environment.insert("VARNU_SAVE_LOOP_KEY", keyText(fixedKey()));
            child.setProcessEnvironment(environment);
            child.start(QCoreApplication::applicationFilePath(), {});
            QVERIFY(child.waitForStarted());
            QByteArray output;
            while (!output.contains("SAVE-LOOP-READY") || !output.endsWith('\n')) {
                if (!child.waitForReadyRead(20000)) {
                    break;
                }
                output += child.readAllStandardOutput();
            }
            QVERIFY2(output.contains("SAVE-LOOP-READY"), output.constData());
            // While the child saves, a reader only ever sees a whole file;
            // then the child is killed at some point of a save.
            const QString id = QString::fromLatin1(output.mid(output.indexOf("SAVE-LOOP-READY ") + 16).trimmed());
            const QString path = chatPath(id + ".chat");
            QElapsedTimer watching;
            watching.start();
            int reads = 0;
            while (watching.elapsed() < 300 + 90 * round) {
                const QByteArray seen = readAll(path);
                QVERIFY2(seen.startsWith("{\"iv\":\"") && seen.endsWith("\"}") && seen.size() > (1 << 20),
                         qPrintable(QStringLiteral("a reader saw %1 bytes").arg(seen.size())));
                ++reads;
            }
            QVERIFY(reads > 10);
            child.kill(); // SIGKILL
            QVERIFY(child.waitForFinished());

            const QStringList files = QDir(chatsDir()).entryList({"*.chat"}, QDir::Files);
            QVERIFY(!files.isEmpty());
            for (const QString &name : files) {
                const QByteArray plaintext = decryptFile(chatPath(name));
                QVERIFY2(!plaintext.isEmpty(), qPrintable(name));
                QVERIFY(Chat::fromJson(json::parse(plaintext.toStdString()))->messages().first()->markdown().size()
                        == (1 << 20));
            }
        }
        // Every conversation written by the killed processes loads.
        QVERIFY(load());
        QCOMPARE(chatHistory.chats().size(), 4);
        for (const QString &line : _log.lines()) {
            QVERIFY2(!line.contains("corrupted"), qPrintable(line));
        }
    }
};

int main(int argc, char **argv)
{
    const QByteArray loopRoot = qgetenv("VARNU_SAVE_LOOP_ROOT");
    if (!loopRoot.isEmpty()) {
        QCoreApplication app(argc, argv);
        return runSaveLoop(QString::fromLocal8Bit(loopRoot), QString::fromLatin1(qgetenv("VARNU_SAVE_LOOP_KEY")));
    }
    QApplication app(argc, argv);
    TestChatHistory test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_chat_history.moc"
