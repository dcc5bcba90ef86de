// Searching from the sidebar: the "Search chats" field and its keys (Ctrl+F,
// Esc, Down), the list narrowing as the user types with a snippet under
// each found entry (also as what assistive technology reads), the open
// entry selected whenever it is shown, the whole list and its selection
// back when the field is emptied, and the words handed on for marking.

#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_history.h"
#include "support/chat_history_test_access.h"
#include "support/fake_secure_store.h"
#include "support/task_runner.h"
#include "support/test_folders.h"

#include <QAccessible>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

class TestSidebarSearch : public QObject
{
    Q_OBJECT

    QTemporaryDir _logRoot;
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<ChatSidebar> _sidebar;

    void _record(const QString &title, const QStringList &more = {})
    {
        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::user, title))).ok());
        for (const QString &text : more) {
            QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>(MessageRole::model, text))).ok());
        }
        QTest::qWait(2);
    }

    QString _idOf(const QString &title) const
    {
        for (const ChatPtr &chat : chatHistory.chats()) {
            if (chat->title == title) {
                return chat->id;
            }
        }
        return {};
    }

    // What assistive technology reads in the list, from what the list
    // offers it (the entries' accessible text and description, the
    // selection): each entry's name, its description after " | " when it
    // has one, "*" when it is selected. (Offscreen no accessibility bridge
    // runs to read them; the desktop test reads them through AT-SPI.)
    QStringList _read() const
    {
        QStringList entries;
        QListView *list = _sidebar->chatList();
        QAbstractItemModel *model = list->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row, 0);
            QString text = index.data(Qt::AccessibleTextRole).toString();
            const QString description = index.data(Qt::AccessibleDescriptionRole).toString();
            if (!description.isEmpty()) {
                text += QStringLiteral(" | ") + description;
            }
            if (list->selectionModel()->isSelected(index)) {
                text += QLatin1Char('*');
            }
            entries << text;
        }
        return entries;
    }

    QLineEdit *_field() const { return _sidebar->searchField(); }

    void _type(const QString &text)
    {
        _field()->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(_field(), text);
    }

    QList<QToolButton *> _deleteButtons() const
    {
        QList<QToolButton *> buttons;
        for (QToolButton *button : _sidebar->findChildren<QToolButton *>(QStringLiteral("deleteChatButton"))) {
            if (button->isVisible()) {
                buttons << button;
            }
        }
        return buttons;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_logRoot.isValid());
        QVERIFY(installTestFolders(_logRoot.path()));
    }

    void init()
    {
        _root = std::make_unique<QTemporaryDir>();
        QVERIFY(ChatHistoryTestAccess::startEmpty(_root->path()));
        _record(QStringLiteral("Lisbon trip"), {QStringLiteral("Try the Café A Brasileira")});
        _record(QStringLiteral("Tax return"), {QStringLiteral("File before April")});
        _record(QStringLiteral("Coffee beans"), {QStringLiteral("A good CAFE roast is medium")});
        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        _sidebar->resize(ChatSidebar::expandedWidth, 600);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));
    }

    void cleanup() { _sidebar.reset(); }

    void theFieldByName()
    {
        QLineEdit *field = _field();
        QVERIFY(field->isVisible());
        QCOMPARE(field->placeholderText(), QStringLiteral("Search chats"));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(field);
        QVERIFY(face);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Search chats"));
        // Above the list.
        QVERIFY(field->mapTo(_sidebar.get(), QPoint()).y() < _sidebar->chatList()->mapTo(_sidebar.get(), QPoint()).y());
        // Gone with the list when the sidebar collapses.
        _sidebar->_toggleSidebar();
        QVERIFY(!field->isVisible());
        _sidebar->_toggleSidebar();
        QVERIFY(field->isVisible());
    }

    // As the user types, the list narrows to the conversations holding
    // every word; each found entry reads with its snippet; "New Chat"
    // stays on top. The open conversation stays selected while it is
    // found, nothing is selected while it is not.
    void typingNarrowsTheList()
    {
        QCOMPARE(_read(), (QStringList{"New Chat", "Coffee beans*", "Tax return", "Lisbon trip"}));
        _type(QStringLiteral("caf"));
        QCOMPARE(_sidebar->shownModel(), _sidebar->searchModel());
        QCOMPARE(_read(),
                 (QStringList{"New Chat", "Coffee beans | A good CAFE roast is medium*",
                              "Lisbon trip | Try the Café A Brasileira"}));
        _type(QStringLiteral("e lisbon"));
        QCOMPARE(_field()->text(), QStringLiteral("cafe lisbon"));
        // The first message that holds a word is the first one.
        QCOMPARE(_read(), (QStringList{"New Chat", "Lisbon trip | Lisbon trip"}));
        // Only the shown conversations have delete buttons.
        QTRY_COMPARE(_deleteButtons().size(), 1);
        QCOMPARE(_deleteButtons().first()->accessibleDescription(), QStringLiteral("Lisbon trip"));

        _type(QStringLiteral(" zebra"));
        QCOMPARE(_read(), QStringList{"New Chat"});
        QTRY_COMPARE(_deleteButtons().size(), 0);
    }

    // Opening a found conversation selects it; emptying the field brings
    // back every entry with the open one selected and the keyboard on it.
    void emptyingTheFieldRestoresTheListAndItsSelection()
    {
        _type(QStringLiteral("brasileira"));
        QCOMPARE(_read(), (QStringList{"New Chat", "Lisbon trip | Try the Café A Brasileira"}));
        QListView *list = _sidebar->chatList();
        const QRect entry = list->visualRect(_sidebar->shownModel()->index(1, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, entry.center() - QPoint(entry.width() / 4, 0));
        QTRY_COMPARE(chatHistory.currentChatId(), _idOf(QStringLiteral("Lisbon trip")));
        QCOMPARE(_read(), (QStringList{"New Chat", "Lisbon trip | Try the Café A Brasileira*"}));
        // Opening leaves the search as it is.
        QCOMPARE(_field()->text(), QStringLiteral("brasileira"));

        _field()->setFocus(Qt::OtherFocusReason);
        QTest::keyClick(_field(), Qt::Key_Escape);
        QCOMPARE(_field()->text(), QString());
        QCOMPARE(_sidebar->shownModel(), _sidebar->model());
        QCOMPARE(_read(), (QStringList{"New Chat", "Coffee beans", "Tax return", "Lisbon trip*"}));
        QCOMPARE(list->currentIndex().row(), 3);
        QTRY_COMPARE(_deleteButtons().size(), 3);

        // The selection follows the store again, and the list still opens.
        const QRect tax = list->visualRect(_sidebar->model()->index(2));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, tax.center() - QPoint(tax.width() / 4, 0));
        QTRY_COMPARE(chatHistory.currentChatId(), _idOf(QStringLiteral("Tax return")));
        QCOMPARE(_read(), (QStringList{"New Chat", "Coffee beans", "Tax return*", "Lisbon trip"}));
    }

    // Esc empties the field while it holds text; the field claims the key
    // (accepting its ShortcutOverride) so that the window's own Esc, which
    // quits, waits. An empty field claims nothing.
    void escapeEmptiesTheFieldAndClaimsTheKeyOnlyThen()
    {
        const auto claims = [this] {
            QKeyEvent asking(QEvent::ShortcutOverride, Qt::Key_Escape, Qt::NoModifier);
            asking.ignore();
            QCoreApplication::sendEvent(_field(), &asking);
            return asking.isAccepted();
        };
        QVERIFY(!claims());
        _type(QStringLiteral("tax"));
        QVERIFY(claims());
        QTest::keyClick(_field(), Qt::Key_Escape);
        QCOMPARE(_field()->text(), QString());
        QVERIFY(!claims());
        QCOMPARE(_read().size(), 4);
    }

    // Ctrl+F brings the keyboard to the field (expanding a collapsed
    // sidebar), with what it holds selected; Down goes on to the first
    // found entry without opening it.
    void keysBetweenTheFieldAndTheList()
    {
        _sidebar->_toggleSidebar();
        QVERIFY(!_field()->isVisible());
        _sidebar->chatList()->setFocus();
        QTest::keyClick(_sidebar.get(), Qt::Key_F, Qt::ControlModifier);
        QVERIFY(_sidebar->isExpanded());
        QTRY_VERIFY(_field()->hasFocus());

        QTest::keyClicks(_field(), QStringLiteral("april"));
        _sidebar->chatList()->setFocus();
        QTest::keyClick(_sidebar->chatList(), Qt::Key_F, Qt::ControlModifier);
        QTRY_VERIFY(_field()->hasFocus());
        QCOMPARE(_field()->selectedText(), QStringLiteral("april"));

        const QString open = chatHistory.currentChatId();
        QTest::keyClick(_field(), Qt::Key_Down);
        QListView *list = _sidebar->chatList();
        QVERIFY(list->hasFocus());
        QCOMPARE(list->currentIndex().data().toString(), QStringLiteral("Tax return"));
        QCOMPARE(chatHistory.currentChatId(), open);
        QTest::keyClick(list, Qt::Key_Return);
        QTRY_COMPARE(chatHistory.currentChatId(), _idOf(QStringLiteral("Tax return")));
    }

    // The words go out folded, once per change, and empty when the search
    // ends.
    void wordsAreHandedOn()
    {
        QSignalSpy words(_sidebar.get(), &ChatSidebar::searchWordsChanged);
        _type(QStringLiteral("Caf"));
        _field()->insert(QStringLiteral("é"));
        QCOMPARE(words.count(), 4); // c, ca, caf, café
        QCOMPARE(words.last().first().toStringList(), QStringList{"cafe"});
        _type(QStringLiteral(" "));
        QCOMPARE(words.count(), 4);
        _type(QStringLiteral("Roast"));
        QCOMPARE(words.last().first().toStringList(), (QStringList{"cafe", "roast"}));
        _field()->clear();
        QCOMPARE(words.last().first().toStringList(), QStringList{});
    }

    // A search shown while the store changes: a new match comes in, and
    // the delete button of a found entry deletes that conversation.
    void theStoreChangesDuringASearch()
    {
        _type(QStringLiteral("april"));
        QCOMPARE(_read(), (QStringList{"New Chat", "Tax return | File before April"}));
        _record(QStringLiteral("April plans"));
        QCOMPARE(_read(), (QStringList{"New Chat", "April plans | April plans*", "Tax return | File before April"}));
        QTRY_COMPARE(_deleteButtons().size(), 2);
        QToolButton *taxButton = nullptr;
        for (QToolButton *button : _deleteButtons()) {
            if (button->accessibleDescription() == QStringLiteral("Tax return")) {
                taxButton = button;
            }
        }
        QVERIFY(taxButton);
        taxButton->click();
        QTRY_COMPARE(_read(), (QStringList{"New Chat", "April plans | April plans*"}));
        QCOMPARE(chatHistory.chats().size(), 3);
    }
};

QTEST_MAIN(TestSidebarSearch)
#include "tst_sidebar_search.moc"
