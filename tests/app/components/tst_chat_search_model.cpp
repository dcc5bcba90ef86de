// The sidebar's entries narrowed to a search, as a model checked by
// QAbstractItemModelTester through every change: which entries a query
// leaves, in which order, with which snippet, and how they follow the
// store while a search is shown.

#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "support/conversation_store_test.h"
#include "support/model_rows.h"
#include "support/task_runner.h"

#include <QAbstractItemModelTester>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

class TestChatSearchModel : public ConversationStoreTest
{
    Q_OBJECT

    std::unique_ptr<ChatSearch> _search;
    std::unique_ptr<ChatListModel> _list;
    std::unique_ptr<ChatSearchModel> _model;
    std::unique_ptr<QAbstractItemModelTester> _tester;

    QStringList _entries() const { return rowTexts(*_model); }

    QStringList _snippets() const
    {
        return rowTexts(*_model, [](const QModelIndex &index) {
            const QString snippet = index.data(ChatSearchModel::SnippetRole).toString();
            // Assistive technology reads the same line as the description.
            if (index.data(Qt::AccessibleDescriptionRole).toString() != snippet) {
                return QStringLiteral("description differs in row %1").arg(index.row());
            }
            return snippet;
        });
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_startStore());
        _recordSearchSamples();
        _search = std::make_unique<ChatSearch>(chatHistory);
        _list = std::make_unique<ChatListModel>(chatHistory);
        _model = std::make_unique<ChatSearchModel>(chatHistory, *_search);
        _model->setSourceModel(_list.get());
        _tester = std::make_unique<QAbstractItemModelTester>(_model.get(),
                                                             QAbstractItemModelTester::FailureReportingMode::QtTest);
    }

    void cleanup()
    {
        _tester.reset();
        _model.reset();
        _list.reset();
        _search.reset();
    }

    void withoutAQueryEveryEntry()
    {
        QVERIFY(!_model->isSearching());
        QCOMPARE(_entries(), (QStringList{"New Chat", "Coffee beans", "Tax return", "Lisbon trip"}));
        QCOMPARE(_snippets(), (QStringList{"", "", "", ""}));
        _model->setQuery(QStringLiteral("   "));
        QVERIFY(!_model->isSearching());
        QCOMPARE(_model->rowCount(), 4);
    }

    // Newest first, "New Chat" on top, each found entry with the line of
    // its first match.
    void aQueryLeavesTheMatches()
    {
        _model->setQuery(QStringLiteral("CAFÉ"));
        QVERIFY(_model->isSearching());
        QCOMPARE(_model->words(), QStringList{"cafe"});
        QCOMPARE(_entries(), (QStringList{"New Chat", "Coffee beans", "Lisbon trip"}));
        QCOMPARE(_snippets(), (QStringList{"", "A good CAFE roast is medium", "Try the Café A Brasileira"}));

        _model->setQuery(QStringLiteral("cafe lisbon"));
        QCOMPARE(_entries(), (QStringList{"New Chat", "Lisbon trip"}));

        _model->setQuery(QStringLiteral("zebra"));
        QCOMPARE(_entries(), QStringList{"New Chat"});

        _model->setQuery(QString());
        QVERIFY(!_model->isSearching());
        QCOMPARE(_entries(), (QStringList{"New Chat", "Coffee beans", "Tax return", "Lisbon trip"}));
    }

    // A query whose words do not change does not filter again.
    void sameWordsSameRows()
    {
        _model->setQuery(QStringLiteral("cafe"));
        QSignalSpy removed(_model.get(), &QAbstractItemModel::rowsRemoved);
        QSignalSpy inserted(_model.get(), &QAbstractItemModel::rowsInserted);
        QSignalSpy layout(_model.get(), &QAbstractItemModel::layoutChanged);
        _model->setQuery(QStringLiteral(" Café "));
        QCOMPARE(removed.count() + inserted.count() + layout.count(), 0);
        QCOMPARE(_model->queryText(), QStringLiteral(" Café "));
    }

    // While a search is shown, the store's changes are matched again: a
    // conversation that now holds the words comes in (at the top, as the
    // newest), one that is renamed away from them goes, a deleted one goes.
    void followsTheStoreDuringASearch()
    {
        _model->setQuery(QStringLiteral("april"));
        QCOMPARE(_entries(), (QStringList{"New Chat", "Tax return"}));

        QVERIFY(runTask(chatHistory.selectChat(_idOf(QStringLiteral("Lisbon trip")))).ok());
        QVERIFY(runTask(chatHistory.recordMessage(
                            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Back in April"))))
                    .ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "Lisbon trip", "Tax return"}));
        QCOMPARE(_snippets().at(1), QStringLiteral("Back in April"));

        _record(QStringLiteral("April fools"));
        QCOMPARE(_entries(), (QStringList{"New Chat", "April fools", "Lisbon trip", "Tax return"}));
        QCOMPARE(_snippets().at(1), QStringLiteral("April fools"));

        QVERIFY(runTask(chatHistory.deleteChat(_idOf(QStringLiteral("Tax return")))).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "April fools", "Lisbon trip"}));

        QVERIFY(runTask(chatHistory.setTitle(_idOf(QStringLiteral("April fools")), QStringLiteral("Pranks"))).ok());
        // Its message still says April.
        QCOMPARE(_entries(), (QStringList{"New Chat", "Pranks", "Lisbon trip"}));
        _model->setQuery(QStringLiteral("april fools"));
        QCOMPARE(_entries(), (QStringList{"New Chat", "Pranks"}));
        QVERIFY(runTask(chatHistory.setTitle(_idOf(QStringLiteral("Pranks")), QStringLiteral("Jokes"))).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "Jokes"}));

        _model->setQuery(QString());
        QCOMPARE(_entries(), (QStringList{"New Chat", "Jokes", "Lisbon trip", "Coffee beans"}));
    }

    // The bold entry stays the open one through a search.
    void boldFollowsTheSelection()
    {
        _model->setQuery(QStringLiteral("cafe"));
        QVERIFY(_model->index(1, 0).data(ChatListModel::IsBoldRole).toBool());
        QVERIFY(runTask(chatHistory.selectChat(_idOf(QStringLiteral("Lisbon trip")))).ok());
        QVERIFY(!_model->index(1, 0).data(ChatListModel::IsBoldRole).toBool());
        QVERIFY(_model->index(2, 0).data(ChatListModel::IsBoldRole).toBool());
        QCOMPARE(_model->mapToSource(_model->index(2, 0)).row(), _list->selectedRow());
    }
};

QTEST_MAIN(TestChatSearchModel)
#include "tst_chat_search_model.moc"
