#pragma once

// The one start-up of every test that uses the conversation store. A QtTest
// class derives from ConversationStoreTest and calls its steps from its own
// initTestCase() and init(), as far as it needs them; a program that is not
// a QtTest case (a helper a test starts) calls the free functions.

#include "app/models/chat_history.h"
#include "support/log_tail.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>
#include <optional>

// Whether the store's standard folders are made before it starts, or only
// named, for a test of what the store does about folders that are missing.
enum class StoreFolders { made, named };

// The fakes a prepared store runs over.
struct FakeStores
{
    FakeSecureStore *secure = nullptr;
    FakePreferenceStore *preferences = nullptr;
};

// Everything the conversation store needs before it loads, with nothing left
// of an earlier case: the standard folders under the root, fresh fake secure
// and preference stores, no tokens, no one signed in, no reply being typed
// out, the store unloaded. Empty when a step failed.
[[nodiscard]] std::optional<FakeStores> prepareConversationStore(const QString &root,
                                                                 StoreFolders folders = StoreFolders::made);

// Loads the store from its folder, or reads it again when it was loaded;
// the text of the failure, empty when it loaded.
[[nodiscard]] QString loadConversationStore();

// The base of the tests of the conversation store and of everything that
// shows or changes it.
class ConversationStoreTest : public QObject
{
protected:
    // For initTestCase(): the application log, in folders of its own that
    // last the whole program, so that every case may start in fresh folders
    // and still write to the one log. False when it did not start.
    [[nodiscard]] bool _startLog();

    // For init(): the store prepared in new throw-away folders (_root), its
    // fakes in _secure and _prefs, not loaded yet. False when a step failed.
    [[nodiscard]] bool _prepareStore(StoreFolders folders = StoreFolders::made);

    // Loads the store, or reads it again from its files. False (and the
    // running case failed with the reason) when it did not load.
    [[nodiscard]] bool _loadStore();

    // Both: a fresh store, loaded, with no conversation in it.
    [[nodiscard]] bool _startStore() { return _prepareStore() && _loadStore(); }

    // A new conversation whose first message, the user's, is its title,
    // followed by the model's replies. It becomes the newest and the selected
    // one, and the clock has gone past its time when this returns, so the
    // next change is newer. Null, and the running case failed, when a step
    // failed.
    ChatPtr _record(const QString &title, const QStringList &replies = {});

    // Three conversations to search, oldest first: "Lisbon trip" (its reply
    // says "Café"), "Tax return" ("April") and "Coffee beans" ("CAFE"); the
    // last is the selected one.
    void _recordSearchSamples();

    // The store's conversation with the title; null or empty when none has it.
    static ChatPtr _chat(const QString &title);
    static QString _idOf(const QString &title);

    // Waits until the clock has gone past the newest conversation's time, so
    // the next change is newer than all before it.
    static void _nextMillisecond();

    // The messages of a conversation as "role:markdown", oldest first.
    static QStringList entries(const ChatPtr &chat);

    // How many namings of a new conversation ended since the log's mark:
    // each ends with its title or its failure in the log.
    static int _namingsEnded(const LogTail &log);

    // The conversations the user began signed in: each is named once.
    static int _namedConversations();

    // The running case's folders.
    std::unique_ptr<QTemporaryDir> _root;
    FakeSecureStore *_secure = nullptr;
    FakePreferenceStore *_prefs = nullptr;

private:
    QTemporaryDir _logRoot;
};
