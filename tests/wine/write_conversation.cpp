// Writes one conversation file with the Linux build's own conversation
// store, for the Wine tier to hand to the Windows program.
//
//   write_conversation <folder>   < {"title": ..., "messages": [{"role": ..., "markdown": ...}, ...]}
//
// The store runs over standard folders inside the folder (the file lands in
// <folder>/Documents/chats/) and an empty secure store in memory, so it makes
// the conversation key itself, as on a user's first save. The messages are
// recorded as the send flow records them: a "user" message as the question,
// a "model" message in the place of a "thinking" placeholder, then the
// title is set as after the service named the conversation. Prints
// {"id": ..., "file": ..., "key": ...} (the key as the secure store holds
// it). Exits with 1 on a failure.

#include "app/models/chat_history.h"
#include "support/conversation_store_test.h"
#include "support/fake_secure_store.h"
#include "support/task_runner.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <exception>
#include <iostream>
#include <iterator>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace {

template <class T> void finish(QCoro::Task<T> task, const char *what)
{
    const auto outcome = runTask(std::move(task));
    if (!outcome.ok()) {
        throw std::runtime_error(std::string(what) + ": "
                                 + (outcome.error ? outcome.error->toStdString() : std::string("did not end")));
    }
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication application(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder> < conversation.json\n", argv[0]);
        return 64;
    }
    try {
        const auto given = nlohmann::json::parse(std::string(std::istreambuf_iterator<char>(std::cin), {}));
        const std::optional<FakeStores> stores =
            prepareConversationStore(QDir(QString::fromLocal8Bit(argv[1])).absolutePath());
        if (!stores) {
            throw std::runtime_error("cannot prepare the store");
        }
        FakeSecureStore *secureStore = stores->secure;
        if (const QString failure = loadConversationStore(); !failure.isEmpty()) {
            throw std::runtime_error("loading the store: " + failure.toStdString());
        }
        if (!chatHistory.chats().isEmpty()) {
            throw std::runtime_error("the folder holds conversations already");
        }

        for (const auto &message : given.at("messages")) {
            const QString role = QString::fromStdString(message.at("role").get<std::string>());
            const QString text = QString::fromStdString(message.at("markdown").get<std::string>());
            if (role == QLatin1String("model")) {
                const QString id = chatHistory.currentChatId();
                finish(chatHistory.addThinkingPlaceholder(id), "recording the placeholder");
                finish(chatHistory.replaceThinking(id, std::make_shared<ChatMessage>(role, text)),
                       "recording the reply");
            } else {
                finish(chatHistory.recordMessage(std::make_shared<ChatMessage>(role, text)), "recording a message");
            }
        }
        const ChatPtr chat = chatHistory.currentChat();
        if (!chat) {
            throw std::runtime_error("no conversation was recorded");
        }
        finish(chatHistory.setTitle(chat->id, QString::fromStdString(given.at("title").get<std::string>())),
               "setting the title");

        const QString file = QDir(*chatHistory.chatsDir()).filePath(chat->id + QLatin1String(ChatHistory::fileSuffix));
        if (!QFile::exists(file)) {
            throw std::runtime_error("the store wrote no file " + file.toStdString());
        }
        const QString key = secureStore->entries.value(QLatin1String(ChatHistory::encryptionKeyName));
        if (key.isEmpty()) {
            throw std::runtime_error("the store made no key");
        }
        const nlohmann::json written = {
            {"id", chat->id.toStdString()}, {"file", file.toStdString()}, {"key", key.toStdString()}};
        std::printf("%s\n", written.dump().c_str());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "FAIL %s\n", error.what());
        return 1;
    }
    return 0;
}
