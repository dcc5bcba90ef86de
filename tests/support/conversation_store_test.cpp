#include "support/conversation_store_test.h"

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/current_typing_id.h"
#include "host/platform/facility.h"
#include "support/chat_history_test_access.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include <QDateTime>
#include <algorithm>
#include <QTest>

std::optional<FakeStores> prepareConversationStore(const QString &root, StoreFolders folders)
{
    if (folders == StoreFolders::named) {
        Facility<StandardFolders>::install<FakeStandardFolders>(root);
    } else if (!installFakeFolders(root)) {
        return std::nullopt;
    }
    const FakeStores stores{Facility<SecureStore>::install<FakeSecureStore>(),
                            Facility<PreferenceStore>::install<FakePreferenceStore>()};
    if (!runTask(apiService.clearTokens()).ok() || !runTask(appSettings.clearUserInfo()).ok()) {
        return std::nullopt;
    }
    // The case sees only what it does to the store.
    stores.secure->operations.clear();
    currentTypingId.clear();
    ChatHistoryTestAccess::reset();
    return stores;
}

QString loadConversationStore()
{
    const auto outcome = runTask(chatHistory.ensureInitialized());
    if (outcome.ok()) {
        return {};
    }
    return outcome.error.value_or(QStringLiteral("the store did not load in time"));
}

namespace {

// Fails the running case with the text unless the step went well; whether
// it did.
bool expect(bool ok, const char *step)
{
    return QTest::qVerify(ok, step, "", __FILE__, __LINE__);
}

} // namespace

bool ConversationStoreTest::_startLog()
{
    return _logRoot.isValid() && installTestFolders(_logRoot.path());
}

bool ConversationStoreTest::_prepareStore(StoreFolders folders)
{
    _root = std::make_unique<QTemporaryDir>();
    if (!_root->isValid()) {
        return false;
    }
    const std::optional<FakeStores> stores = prepareConversationStore(_root->path(), folders);
    if (!stores) {
        return false;
    }
    _secure = stores->secure;
    _prefs = stores->preferences;
    return true;
}

bool ConversationStoreTest::_loadStore()
{
    const QString failure = loadConversationStore();
    return QTest::qVerify(failure.isEmpty(), "chatHistory.ensureInitialized()", qPrintable(failure), __FILE__,
                          __LINE__);
}

ChatPtr ConversationStoreTest::_record(const QString &title, const QStringList &replies)
{
    if (!expect(runTask(chatHistory.selectChat(QString())).ok(), "selecting no conversation")
        || !expect(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::user, title))).ok(),
                   "recording the title")) {
        return nullptr;
    }
    for (const QString &text : replies) {
        if (!expect(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::model, text))).ok(),
                    "recording a reply")) {
            return nullptr;
        }
    }
    const ChatPtr chat = chatHistory.currentChat();
    _nextMillisecond();
    return chat;
}

void ConversationStoreTest::_recordSearchSamples()
{
    _record(QStringLiteral("Lisbon trip"), {QStringLiteral("Try the Café A Brasileira")});
    _record(QStringLiteral("Tax return"), {QStringLiteral("File before April")});
    _record(QStringLiteral("Coffee beans"), {QStringLiteral("A good CAFE roast is medium")});
}

ChatPtr ConversationStoreTest::_chat(const QString &title)
{
    for (const ChatPtr &chat : chatHistory.chats()) {
        if (chat->title == title) {
            return chat;
        }
    }
    return nullptr;
}

QString ConversationStoreTest::_idOf(const QString &title)
{
    const ChatPtr chat = _chat(title);
    return chat ? chat->id : QString();
}

void ConversationStoreTest::_nextMillisecond()
{
    if (chatHistory.chats().isEmpty()) {
        return;
    }
    const QDateTime newest = chatHistory.chats().first()->lastUpdated;
    expect(QTest::qWaitFor([&] { return QDateTime::currentDateTime() > newest; }), "the clock passing the newest");
}

int ConversationStoreTest::_namingsEnded(const LogTail &log)
{
    const QStringList lines = log.lines();
    const QString titled = AppLogger::mark(AppLogger::Level::Info) + QStringLiteral(" new chat title: ");
    const QString failed = AppLogger::mark(AppLogger::Level::Error) + QStringLiteral(" ERROR: callNameChat: ");
    return int(std::count_if(lines.begin(), lines.end(), [&](const QString &line) {
        return line.startsWith(titled) || line.startsWith(failed);
    }));
}

int ConversationStoreTest::_namedConversations()
{
    const QList<ChatPtr> chats = chatHistory.chats();
    return int(std::count_if(chats.begin(), chats.end(), [](const ChatPtr &chat) {
        return !chat->messages().isEmpty() && chat->messages().first()->role() == MessageRole::user;
    }));
}

QStringList ConversationStoreTest::entries(const ChatPtr &chat)
{
    QStringList result;
    if (chat) {
        for (const ChatMessagePtr &message : chat->messages()) {
            result << message->role() + QLatin1Char(':') + message->markdown();
        }
    }
    return result;
}
