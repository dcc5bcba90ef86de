// Runs inside a desktop session with an unlocked gnome-keyring: the real
// secret service behind qtkeychain.
#include "app/models/chat_history.h"
#include "host/platform/keychain_secure_store.h"
#include "support/chat_history_test_access.h"
#include "support/conversation_store_test.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What secret-tool finds for an attribute search, or the error it gave.
QString secretTool(const QStringList &arguments)
{
    QProcess process;
    process.start(QStringLiteral("secret-tool"), arguments);
    if (!process.waitForFinished(20000)) {
        return QStringLiteral("<secret-tool did not finish>");
    }
    return QString::fromUtf8(process.readAllStandardOutput() + process.readAllStandardError());
}

// Child mode: one write through the store with no secret service reachable.
int writeWithoutSecretService()
{
    KeychainSecureStore store;
    const auto outcome = runTask(store.write(QStringLiteral("probe"), QStringLiteral("secret value")), std::chrono::seconds(30));
    std::fprintf(stdout, "%s\n", outcome.error ? qPrintable(*outcome.error) : (outcome.timedOut ? "TIMEOUT" : "WRITTEN"));
    return 0;
}

} // namespace

class TestKeychainSecureStore : public ConversationStoreTest
{
    Q_OBJECT

private Q_SLOTS:
    void writeReadDeleteThroughTheKeyring()
    {
        KeychainSecureStore store;
        const QString key = QStringLiteral("tst_keychain_entry");
        const QString value = QStringLiteral("s3cr\u00e9t \u2713 value");

        QVERIFY(runTask(store.remove(key)).ok()); // deleting a missing entry is fine
        const auto missing = runTask(store.read(key));
        QVERIFY2(missing.ok(), qPrintable(missing.error.value_or("timed out")));
        QVERIFY(!missing.value->has_value());

        const auto written = runTask(store.write(key, value));
        QVERIFY2(written.ok(), qPrintable(written.error.value_or("timed out")));
        const auto read = runTask(store.read(key));
        QVERIFY(read.ok());
        QCOMPARE(read.value->value_or(QString()), value);

        // The item sits in the keyring under the service "varnu".
        const QString found = secretTool({"search", "--all", "server", "varnu", "user", key});
        QVERIFY2(found.contains(QStringLiteral("secret = ") + value), qPrintable(found));
        QCOMPARE(secretTool({"lookup", "server", "varnu", "user", key}), value);

        QVERIFY(runTask(store.remove(key)).ok());
        const auto afterRemove = runTask(store.read(key));
        QVERIFY(afterRemove.ok());
        QVERIFY(!afterRemove.value->has_value());
        QVERIFY(!secretTool({"search", "--all", "server", "varnu", "user", key}).contains(value));
    }

    void conversationKeyLivesInTheKeyring()
    {
        // The store over the real keyring, without a key there yet.
        QVERIFY(_prepareStore());
        Facility<SecureStore>::set(std::make_unique<KeychainSecureStore>());
        QVERIFY(runTask(SecureStore::instance().remove(QStringLiteral("chat_encryption_key"))).ok());

        QVERIFY(_loadStore());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "kept in the keyring"))).ok());
        const QString key = secretTool({"lookup", "server", "varnu", "user", "chat_encryption_key"});
        QCOMPARE(key.size(), 44);
        QCOMPARE(QByteArray::fromBase64(key.toLatin1(), QByteArray::Base64UrlEncoding).size(), 32);
        // The key never appears in the file.
        const QString file = _root->path() + "/Documents/chats/" + chatHistory.currentChatId() + ".chat";
        QFile content(file);
        QVERIFY(content.open(QIODevice::ReadOnly));
        QVERIFY(!content.readAll().contains(key.toLatin1()));

        // A fresh load reads the key back from the keyring and decrypts.
        ChatHistoryTestAccess::reset();
        QVERIFY(_loadStore());
        QCOMPARE(chatHistory.chats().size(), 1);
        QCOMPARE(chatHistory.chats().first()->title, QStringLiteral("kept in the keyring"));
    }

    void noSecretServiceIsAClearErrorAndNothingIsStored()
    {
        QTemporaryDir home;
        QProcess child;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("VARNU_KEYCHAIN_PROBE", "1");
        environment.insert("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + home.path() + "/no-bus");
        environment.remove("DISPLAY");
        environment.insert("HOME", home.path());
        environment.insert("XDG_DATA_HOME", home.path() + "/data");
        environment.insert("XDG_CONFIG_HOME", home.path() + "/config");
        child.setProcessEnvironment(environment);
        child.start(QCoreApplication::applicationFilePath(), {});
        QVERIFY(child.waitForFinished(60000));
        const QString output = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        QVERIFY2(output.startsWith(QStringLiteral("Secure store write of \"probe\" failed: ")), qPrintable(output));
        // No plaintext fallback anywhere in the child's home.
        QProcess grep;
        grep.start("grep", {"-r", "-l", "secret value", home.path()});
        grep.waitForFinished();
        QCOMPARE(grep.readAllStandardOutput(), QByteArray());
    }
};

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (qEnvironmentVariableIsSet("VARNU_KEYCHAIN_PROBE")) {
        return writeWithoutSecretService();
    }
    TestKeychainSecureStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_keychain_secure_store.moc"
