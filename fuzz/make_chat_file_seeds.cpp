// Writes the seed corpus of fuzz_chat_file into the given folder: real
// conversation files written the way the store writes them (compact JSON of
// the conversation, encrypted under the fuzz key), a truncated one, one in a
// spaced envelope, and plaintexts for the harness to encrypt itself.
//   make_chat_file_seeds <folder>

#include "app/models/chat.h"
#include "app/models/chat_file.h"
#include "fuzz/chat_file_key.h"

#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <string>

namespace {

QByteArray plaintextOf(const Chat &chat)
{
    return QByteArray::fromStdString(compactJson(chat.toJson()));
}

ChatPtr conversation(const QString &id, const QString &title, const QList<QPair<QString, QString>> &messages)
{
    QList<ChatMessagePtr> list;
    for (const auto &[role, markdown] : messages) {
        list.append(std::make_shared<ChatMessage>(role, markdown));
    }
    return std::make_shared<Chat>(id, list, title);
}

bool write(const QDir &folder, const QString &name, char mode, const QByteArray &bytes)
{
    QFile file(folder.filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return false;
    }
    return file.write(QByteArray(1, mode) + bytes) == bytes.size() + 1;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir folder(QString::fromLocal8Bit(argv[1]));
    if (!folder.mkpath(QStringLiteral("."))) {
        std::fprintf(stderr, "cannot create %s\n", argv[1]);
        return 1;
    }
    const QByteArray key = chatFileFuzzKey();

    const ChatPtr empty = conversation(QStringLiteral("0f8fad5b-d9cb-469f-a165-70867728950e"), QStringLiteral("New chat"), {});
    const ChatPtr short_ = conversation(QStringLiteral("7c9e6679-7425-40de-944b-e07fc1f90ae7"),
                                        QStringLiteral("What is a monad?"),
                                        {{QStringLiteral("user"), QStringLiteral("What is a monad?")},
                                         {QStringLiteral("model"), QStringLiteral("A **monoid** in the category of endofunctors.\n\n```haskell\nreturn :: a -> m a\n```")}});
    QList<QPair<QString, QString>> many;
    for (int i = 0; i < 40; ++i) {
        many.append({i % 2 ? QStringLiteral("model") : QStringLiteral("user"), QStringLiteral("m%1").arg(i)});
    }
    many.append({QStringLiteral("thinking"), QStringLiteral("Thinking...")});
    const ChatPtr manyMessages = conversation(QStringLiteral("16fd2706-8baf-433b-82eb-8c7fada847da"), QStringLiteral("Many"), many);
    const ChatPtr unicode = conversation(
        QStringLiteral("e4eaaaf2-d142-11e1-b3e4-080027620cdd"), QStringLiteral("V\u0101rnu \u2713 \U0001F600 \u05E9\u05DC\u05D5\u05DD"),
        {{QStringLiteral("user"), QStringLiteral("e\u0301 \u00E9 \u4F60\u597D \U0001F469\u200D\U0001F4BB \"quoted\" back\\slash\ttab\u0001")},
         {QStringLiteral("error"), QStringLiteral("\u2028line\u2029separators and \u00A0space")}});

    bool ok = true;
    const QByteArray manyFile = ChatFile::encrypt(key, plaintextOf(*manyMessages));
    ok &= write(folder, QStringLiteral("file_empty"), 0, ChatFile::encrypt(key, plaintextOf(*empty)));
    ok &= write(folder, QStringLiteral("file_short"), 0, ChatFile::encrypt(key, plaintextOf(*short_)));
    ok &= write(folder, QStringLiteral("file_many_messages"), 0, manyFile);
    ok &= write(folder, QStringLiteral("file_unicode"), 0, ChatFile::encrypt(key, plaintextOf(*unicode)));
    ok &= write(folder, QStringLiteral("file_truncated"), 0, manyFile.left(manyFile.size() * 2 / 3));

    // The same envelope spaced out and in the other order: the general way.
    const auto compact = nlohmann::ordered_json::parse(ChatFile::encrypt(key, plaintextOf(*short_)).toStdString());
    nlohmann::ordered_json reordered = nlohmann::ordered_json::object();
    reordered["cipher"] = compact["cipher"];
    reordered["iv"] = compact["iv"];
    const QByteArray spaced = QByteArray::fromStdString(reordered.dump(2) + "\n");
    ok &= write(folder, QStringLiteral("file_spaced_envelope"), 0, spaced);

    ok &= write(folder, QStringLiteral("plain_compact"), 1, plaintextOf(*short_));
    ok &= write(folder, QStringLiteral("plain_unicode"), 1, plaintextOf(*unicode));
    ok &= write(folder, QStringLiteral("plain_general"), 1,
                "{\n  \"extra\": [1, {\"a\": null}],\n  \"title\": \"T\\u00e9\\ud83d\\ude00\",\n  \"id\": \"x\",\n"
                "  \"messages\": [ {\"markdown\": \"m\", \"role\": \"user\", \"n\": 1.5e3} ]\n}");
    ok &= write(folder, QStringLiteral("plain_null_messages"), 1, "{\"id\":\"a\",\"title\":\"b\",\"messages\":null}");
    ok &= write(folder, QStringLiteral("plain_bad_message"), 1, "{\"id\":\"a\",\"title\":\"b\",\"messages\":[{\"role\":1}]}");
    ok &= write(folder, QStringLiteral("plain_malformed_utf8"), 1,
                "{\"id\":\"a\",\"title\":\"\xC3\x28\xE2\x82\",\"messages\":[{\"role\":\"user\",\"markdown\":\"\xFF\"}]}");
    if (!ok) {
        std::fprintf(stderr, "cannot write the seeds\n");
        return 1;
    }
    return 0;
}
