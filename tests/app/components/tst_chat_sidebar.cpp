// The conversation sidebar: its entries and their bold rules, what tapping
// them does, the delete buttons, the collapse toggle, that a change of one
// conversation changes one row, that the rows follow each notification of
// the store (and read it again after a bare "changed"), the keyboard, what
// assistive technology sees and can do, and that titles are shown as
// written.

#include "app/components/chat_list_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_history.h"
#include "app/models/current_typing_id.h"
#include "support/chat_history_test_access.h"
#include "support/conversation_store_test.h"
#include "support/model_rows.h"
#include "support/posted_events.h"
#include "support/shown_tool_tip.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QListView>
#include <QSignalSpy>
#include <QTextDocument>
#include <QToolButton>
#include <QtTest>

#include <memory>

class TestChatSidebar : public ConversationStoreTest
{
    Q_OBJECT

private:
    std::unique_ptr<ChatSidebar> _sidebar;
    // Checks every change the sidebar's model announces against what it
    // then reports (rows, indexes, data), failing the running test.
    std::unique_ptr<QAbstractItemModelTester> _modelTester;

    // Creates conversations with the given titles; the last is the newest
    // and selected.
    void _record(const QStringList &titles)
    {
        for (const QString &title : titles) {
            ConversationStoreTest::_record(title);
        }
    }

    QStringList _entries() const
    {
        return rowTexts(*_sidebar->model(), [](const QModelIndex &index) {
            return index.data().toString() + (index.data(ChatListModel::IsBoldRole).toBool() ? "*" : "");
        });
    }

    // How the model's rows differ from the store's conversations and
    // selection; empty when they do not.
    QString _differenceFromStore() const
    {
        const ChatListModel *model = _sidebar->model();
        const QList<ChatPtr> chats = chatHistory.chats();
        const ChatPtr open = chatHistory.currentChat();
        if (model->rowCount() != chats.size() + 1) {
            return QStringLiteral("%1 rows for %2 conversations").arg(model->rowCount()).arg(chats.size());
        }
        const QModelIndex first = model->index(0);
        if (first.data().toString() != ChatListModel::newChatText || !first.data(ChatListModel::IsNewChatRole).toBool()
            || first.data(ChatListModel::IsBoldRole).toBool() != !open) {
            return QStringLiteral("row 0 is not the \"New Chat\" entry as it should be");
        }
        for (qsizetype i = 0; i < chats.size(); ++i) {
            const QModelIndex row = model->index(int(i) + 1);
            const ChatPtr &chat = chats.at(i);
            if (row.data(ChatListModel::ChatIdRole).toString() != chat->id || row.data().toString() != chat->title
                || row.data(ChatListModel::IsBoldRole).toBool() != (chat == open)) {
                return QStringLiteral("row %1 shows \"%2\"%3, the store has \"%4\"%5")
                    .arg(i + 1)
                    .arg(row.data().toString(), row.data(ChatListModel::IsBoldRole).toBool() ? "*" : "", chat->title,
                         chat == open ? "*" : "");
            }
        }
        return {};
    }

    QList<QToolButton *> _deleteButtons() const
    {
        QList<QToolButton *> buttons;
        for (QToolButton *button : _sidebar->findChildren<QToolButton *>(QStringLiteral("deleteChatButton"))) {
            if (button->isVisible()) {
                buttons << button;
            }
        }
        std::sort(buttons.begin(), buttons.end(), [](QToolButton *a, QToolButton *b) {
            return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
        });
        return buttons;
    }

    QString _openId() const { return chatHistory.currentChatId(); }

    QAccessibleInterface *_entry(int row) const
    {
        QAccessibleInterface *list = QAccessible::queryAccessibleInterface(_sidebar->chatList());
        return list ? list->child(row) : nullptr;
    }

    // The rows that assistive technology reads as selected.
    QList<int> _selectedEntries() const
    {
        QList<int> rows;
        for (int row = 0; row < _sidebar->model()->rowCount(); ++row) {
            QAccessibleInterface *entry = _entry(row);
            if (entry && entry->state().selected) {
                rows << row;
            }
        }
        return rows;
    }

    void _click(int row)
    {
        QListView *list = _sidebar->chatList();
        const QRect rect = list->visualRect(_sidebar->model()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center() - QPoint(rect.width() / 4, 0));
    }

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_startStore());
        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        _modelTester = std::make_unique<QAbstractItemModelTester>(
            _sidebar->model(), QAbstractItemModelTester::FailureReportingMode::QtTest);
        _sidebar->resize(ChatSidebar::expandedWidth, 600);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));
    }

    void cleanup()
    {
        _modelTester.reset();
        _sidebar.reset();
    }

    void withoutConversationsOnlyNewChatInBold()
    {
        QCOMPARE(_entries(), QStringList{"New Chat*"});
        // The buttons are placed from the event queue.
        QVERIFY(postedEventsHandled());
        QVERIFY(_deleteButtons().isEmpty());
    }

    // Entries follow the store's order (newest first), the selected one in
    // bold; a conversation that receives a message moves to the top.
    void entriesFollowTheStore()
    {
        _record({"alpha", "beta", "gamma"});
        QCOMPARE(_entries(), (QStringList{"New Chat", "gamma*", "beta", "alpha"}));

        QVERIFY(runTask(chatHistory.selectChat(chatHistory.chats().at(2)->id)).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "gamma", "beta", "alpha*"}));
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "more"))).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "alpha*", "gamma", "beta"}));

        QVERIFY(runTask(chatHistory.setTitle(chatHistory.chats().at(1)->id, QStringLiteral("renamed"))).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat", "alpha*", "renamed", "beta"}));

        // An identifier that names no conversation: nothing is bold but
        // "New Chat" (no conversation is current).
        QVERIFY(runTask(chatHistory.selectChat(QStringLiteral("gone"))).ok());
        QCOMPARE(_entries(), (QStringList{"New Chat*", "alpha", "renamed", "beta"}));
    }

    void tappingSelects()
    {
        _record({"alpha", "beta"});
        QSignalSpy changes(&chatHistory, &ChatHistory::changed);
        _click(2);
        QTRY_COMPARE(chatHistory.currentChatId(), chatHistory.chats().at(1)->id);
        QCOMPARE(_entries(), (QStringList{"New Chat", "beta", "alpha*"}));

        // Tapping the selected entry again changes nothing: the one change
        // is the tap on "New Chat" after it.
        changes.clear();
        _click(2);
        _click(0);
        QTRY_COMPARE(chatHistory.currentChatId(), QString());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(_entries(), (QStringList{"New Chat*", "beta", "alpha"}));
    }

    // Choosing another conversation ends a running typing animation.
    void selectingAnotherClearsTheTypingIdentifier()
    {
        _record({"alpha", "beta"});
        currentTypingId.setValue(QStringLiteral("typing"));
        _click(2);
        QTRY_VERIFY(!currentTypingId.value());
    }

    void deleteButtonsDeleteAtOnce()
    {
        _record({"alpha", "beta", "gamma"});
        QTRY_COMPARE(_deleteButtons().size(), 3);
        for (QToolButton *button : _deleteButtons()) {
            QCOMPARE(button->accessibleName(), QStringLiteral("Delete chat"));
            QCOMPARE(button->toolTip(), QStringLiteral("Delete chat"));
        }
        const QString selected = chatHistory.currentChatId();
        // The second button belongs to "beta", which is not selected.
        _deleteButtons().at(1)->click();
        QTRY_COMPARE(_entries(), (QStringList{"New Chat", "gamma*", "alpha"}));
        QCOMPARE(chatHistory.currentChatId(), selected);
        QTRY_COMPARE(_deleteButtons().size(), 2);

        // Deleting the selected one leaves nothing selected.
        _deleteButtons().at(0)->click();
        QTRY_COMPARE(_entries(), (QStringList{"New Chat*", "alpha"}));
        QVERIFY(chatHistory.currentChatId().isEmpty());
    }

    void collapseAndExpand()
    {
        _record({"alpha"});
        QToolButton *toggle = _sidebar->toggleButton();
        QCOMPARE(_sidebar->width(), 260);
        QCOMPARE(toggle->toolTip(), QStringLiteral("Collapse sidebar"));
        QCOMPARE(toggle->accessibleName(), QStringLiteral("Collapse sidebar"));
        QVERIFY(_sidebar->chatList()->isVisible());

        toggle->click();
        // The list goes at once; the width follows over 250 ms.
        QVERIFY(!_sidebar->chatList()->isVisible());
        QCOMPARE(toggle->toolTip(), QStringLiteral("Expand sidebar"));
        QCOMPARE(toggle->accessibleName(), QStringLiteral("Expand sidebar"));
        const QVariantAnimation &animation = _sidebar->widthAnimation();
        QCOMPARE(animation.duration(), 250);
        QCOMPARE(animation.endValue().toInt(), 56);
        // Ease in and out: slow at both ends, fast in the middle.
        const QEasingCurve curve = animation.easingCurve();
        QVERIFY(curve.valueForProgress(0.1) < 0.05);
        QVERIFY(curve.valueForProgress(0.9) > 0.95);
        QVERIFY(qAbs(curve.valueForProgress(0.5) - 0.5) < 0.01);
        QTest::qWait(100);
        QVERIFY(_sidebar->width() < 260 && _sidebar->width() > 56);
        QTRY_COMPARE(_sidebar->width(), 56);

        toggle->click();
        QVERIFY(_sidebar->chatList()->isVisible());
        QCOMPARE(toggle->toolTip(), QStringLiteral("Collapse sidebar"));
        QTRY_COMPARE(_sidebar->width(), 260);
    }

    void longTitlesAreCutWithAnEllipsis()
    {
        const QString title = QString(QStringLiteral("very long title ")).repeated(20).trimmed();
        _record({title});
        QListView *list = _sidebar->chatList();
        const QRect rect = list->visualRect(_sidebar->model()->index(1));
        QCOMPARE(rect.height(), ChatSidebar::rowHeight);
        // The entry keeps the whole title for assistive technology.
        QCOMPARE(_sidebar->model()->index(1).data(Qt::AccessibleTextRole).toString(), title);
        // What is drawn is one line ending in an ellipsis.
        const QImage image = list->viewport()->grab(rect).toImage();
        int rowsWithInk = 0;
        for (int y = 0; y < image.height(); ++y) {
            bool ink = false;
            for (int x = 0; x < image.width() && !ink; ++x) {
                ink = qGray(image.pixel(x, y)) < 100;
            }
            rowsWithInk += ink;
        }
        QVERIFY(rowsWithInk > 0);
        QVERIFY(rowsWithInk <= list->fontMetrics().height() + 2);
    }

    // One changed conversation is one changed row, whatever the store
    // says: a rename one dataChanged, a move one rowsMoved, never a reset.
    void oneChangeIsOneRow()
    {
        _record({"a", "b", "c", "d"});
        ChatListModel *model = _sidebar->model();
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy data(model, &QAbstractItemModel::dataChanged);
        QSignalSpy moves(model, &QAbstractItemModel::rowsMoved);
        QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removes(model, &QAbstractItemModel::rowsRemoved);

        QVERIFY(runTask(chatHistory.setTitle(chatHistory.chats().at(2)->id, QStringLiteral("B"))).ok());
        QCOMPARE(data.count(), 1);
        QCOMPARE(data.first().at(0).value<QModelIndex>().row(), 3);

        data.clear();
        QVERIFY(runTask(chatHistory.selectChat(chatHistory.chats().at(3)->id)).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "x"))).ok());
        QCOMPARE(moves.count(), 1);
        QCOMPARE(_entries(), (QStringList{"New Chat", "a*", "d", "c", "B"}));

        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "e"))).ok());
        QCOMPARE(inserts.count(), 1);
        QVERIFY(runTask(chatHistory.deleteChat(chatHistory.chats().at(2)->id)).ok());
        QCOMPARE(removes.count(), 1);
        QCOMPARE(_entries(), (QStringList{"New Chat", "e*", "a", "c", "B"}));
        QCOMPARE(resets.count(), 0);
    }

    // Each store operation, with what it notifies: the rows follow every
    // fine-grained notification at once (checked as each arrives, after
    // the model has taken it), and none of them resets the model.
    void rowsFollowEveryNotification_data()
    {
        QTest::addColumn<QString>("operation");
        // The entries afterwards; none given: as the store has them.
        QTest::addColumn<QStringList>("entries");
        // From "New Chat", "gamma*", "beta", "alpha".
        QTest::newRow("insertion") << "new" << QStringList{"New Chat", "delta*", "gamma", "beta", "alpha"};
        QTest::newRow("removal") << "delete beta" << QStringList{"New Chat", "gamma*", "alpha"};
        QTest::newRow("move") << "message to alpha" << QStringList{"New Chat", "alpha*", "gamma", "beta"};
        QTest::newRow("update") << "rename beta" << QStringList{"New Chat", "gamma*", "renamed", "alpha"};
        QTest::newRow("current change") << "open beta" << QStringList{"New Chat", "gamma", "beta*", "alpha"};
        QTest::newRow("removal of the open one") << "delete gamma" << QStringList{"New Chat*", "beta", "alpha"};
        QTest::newRow("nothing open") << "open none" << QStringList{"New Chat*", "gamma", "beta", "alpha"};
        QTest::newRow("load") << "load" << QStringList();
    }

    void rowsFollowEveryNotification()
    {
        QFETCH(QString, operation);
        QFETCH(QStringList, entries);
        _record({"alpha", "beta", "gamma"});
        const auto idOf = [](const QString &title) {
            for (const ChatPtr &chat : chatHistory.chats()) {
                if (chat->title == title) {
                    return chat->id;
                }
            }
            return QString();
        };

        QSignalSpy resets(_sidebar->model(), &QAbstractItemModel::modelReset);
        QStringList differences;
        int notifications = 0;
        QObject watcher; // its connections go with it
        const auto check = [&](const char *notification) {
            ++notifications;
            const QString difference = _differenceFromStore();
            if (!difference.isEmpty()) {
                differences << QString::fromLatin1(notification) + QStringLiteral(": ") + difference;
            }
        };
        connect(&chatHistory, &ChatHistory::chatInserted, &watcher, [&] { check("inserted"); });
        connect(&chatHistory, &ChatHistory::chatRemoved, &watcher, [&] { check("removed"); });
        connect(&chatHistory, &ChatHistory::chatMoved, &watcher, [&] { check("moved"); });
        connect(&chatHistory, &ChatHistory::chatUpdated, &watcher, [&] { check("updated"); });
        connect(&chatHistory, &ChatHistory::currentChatChanged, &watcher, [&] { check("current changed"); });

        if (operation == QLatin1String("new")) {
            QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
            QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "delta"))).ok());
        } else if (operation == QLatin1String("delete beta")) {
            QVERIFY(runTask(chatHistory.deleteChat(idOf("beta"))).ok());
        } else if (operation == QLatin1String("message to alpha")) {
            QVERIFY(runTask(chatHistory.selectChat(idOf("alpha"))).ok());
            QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", "more"))).ok());
        } else if (operation == QLatin1String("rename beta")) {
            QVERIFY(runTask(chatHistory.setTitle(idOf("beta"), QStringLiteral("renamed"))).ok());
        } else if (operation == QLatin1String("open beta")) {
            QVERIFY(runTask(chatHistory.selectChat(idOf("beta"))).ok());
        } else if (operation == QLatin1String("delete gamma")) {
            QVERIFY(runTask(chatHistory.deleteChat(idOf("gamma"))).ok());
        } else if (operation == QLatin1String("open none")) {
            QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        } else if (operation == QLatin1String("load")) {
            QVERIFY(runTask(chatHistory.ensureInitialized()).ok());
        } else {
            QFAIL(qPrintable(operation));
        }

        QVERIFY(notifications > 0);
        QCOMPARE(differences, QStringList());
        QCOMPARE(_differenceFromStore(), QString());
        if (!entries.isEmpty()) {
            QCOMPARE(_entries(), entries);
        }
        QCOMPARE(resets.count(), 0);
    }

    // A "changed" without any fine-grained notification says nothing of
    // what changed: the model reads the store again, in one reset.
    void aBareChangedResetsTheModel()
    {
        _record({"alpha", "beta", "gamma"});
        ChatListModel *model = _sidebar->model();
        QSignalSpy resets(model, &QAbstractItemModel::modelReset);
        QSignalSpy inserts(model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removes(model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy moves(model, &QAbstractItemModel::rowsMoved);

        // Reordered, one gone, one renamed, another one open.
        QList<ChatPtr> chats = chatHistory.chats();
        std::reverse(chats.begin(), chats.end());
        chats.removeAt(1);
        chats.first()->title = QStringLiteral("renamed");
        ChatHistoryTestAccess::replaceQuietly(chats, chats.last()->id);
        Q_EMIT chatHistory.changed();

        QCOMPARE(resets.count(), 1);
        QCOMPARE(inserts.count() + removes.count() + moves.count(), 0);
        QCOMPARE(_differenceFromStore(), QString());
        QCOMPARE(_entries(), (QStringList{"New Chat", "renamed", "gamma*"}));
    }

    // Everything in the sidebar is reachable by assistive technology under
    // its name: the toggle, the entries and each entry's delete button.
    void accessibleNames()
    {
        _record({"alpha", "beta"});
        QTRY_COMPARE(_deleteButtons().size(), 2);
        QStringList names;
        const std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node) {
            for (int i = 0; i < node->childCount(); ++i) {
                QAccessibleInterface *child = node->child(i);
                if (child && !child->state().invisible) {
                    names << child->text(QAccessible::Name);
                    walk(child);
                }
            }
        };
        walk(QAccessible::queryAccessibleInterface(_sidebar.get()));
        QVERIFY2(names.contains(QStringLiteral("Collapse sidebar")), qPrintable(names.join(',')));
        QVERIFY2(names.contains(QStringLiteral("New Chat")), qPrintable(names.join(',')));
        QVERIFY2(names.contains(QStringLiteral("alpha")), qPrintable(names.join(',')));
        QVERIFY2(names.contains(QStringLiteral("beta")), qPrintable(names.join(',')));
        QCOMPARE(names.count(QStringLiteral("Delete chat")), 2);
        // Each button tells which conversation it deletes.
        QCOMPARE(_deleteButtons().at(0)->accessibleDescription(), QStringLiteral("beta"));
    }

    // Titles come from the service and from what the user typed; whatever
    // they hold, hovering an entry shows them as written and loads nothing.
    void titlesShowAsWrittenInTooltips_data()
    {
        QTest::addColumn<QString>("title");
        QTest::newRow("a picture of an endless file") << R"(<img src="/dev/zero"> Hello)";
        QTest::newRow("markup") << "<b>bold</b> and <i>italic</i>";
        QTest::newRow("a paragraph with style") << R"(<p style="font-size:90px">big</p>)";
        QTest::newRow("entities") << "Fish &amp; chips &lt;3";
        QTest::newRow("a comparison") << "Is 3 < 5 > 4?";
        QTest::newRow("spaces and lines") << "two  spaces\nnext line\tand a tab";
        QTest::newRow("a plain title") << "Magnets explained";
    }

    void titlesShowAsWrittenInTooltips()
    {
        QFETCH(QString, title);
        _record({QStringLiteral("first")});
        QVERIFY(runTask(chatHistory.setTitle(chatHistory.currentChatId(), title)).ok());
        const QModelIndex entry = _sidebar->model()->index(1);
        const QString stored = entry.data(Qt::DisplayRole).toString();
        QVERIFY(!stored.isEmpty());
        QStringList requested;
        const QString shown = shownToolTip(entry.data(Qt::ToolTipRole).toString(), &requested);
        QCOMPARE(shown, stored);
        QCOMPARE(requested, QStringList());
        QCOMPARE(shownToolTip(_sidebar->model()->index(0).data(Qt::ToolTipRole).toString(), &requested),
                 QStringLiteral("New Chat"));
    }

    // The arrows move between the entries without opening any; Enter, the
    // keypad's Enter and Space open the entry the keyboard is on.
    void keysOpenTheEntry_data()
    {
        QTest::addColumn<int>("key");
        QTest::newRow("Return") << int(Qt::Key_Return);
        QTest::newRow("Enter") << int(Qt::Key_Enter);
        QTest::newRow("Space") << int(Qt::Key_Space);
    }

    void keysOpenTheEntry()
    {
        QFETCH(int, key);
        _record({"alpha", "beta", "gamma"});
        QListView *list = _sidebar->chatList();
        const QString gamma = chatHistory.chats().at(0)->id;
        const QString alpha = chatHistory.chats().at(2)->id;
        QCOMPARE(_openId(), gamma);

        // Tab lands on "New Chat".
        list->setFocus(Qt::TabFocusReason);
        QCOMPARE(list->currentIndex().row(), 0);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QCOMPARE(list->currentIndex().row(), 3);
        QCOMPARE(_openId(), gamma);
        QTest::keyClick(list, Qt::Key(key));
        QTRY_COMPARE(_openId(), alpha);
        QCOMPARE(_entries(), (QStringList{"New Chat", "gamma", "beta", "alpha*"}));

        QTest::keyClick(list, Qt::Key_Home);
        QCOMPARE(list->currentIndex().row(), 0);
        QCOMPARE(_openId(), alpha);
        QTest::keyClick(list, Qt::Key(key));
        QTRY_COMPARE(_openId(), QString());
        QCOMPARE(_entries(), (QStringList{"New Chat*", "gamma", "beta", "alpha"}));
        QVERIFY(list->hasFocus());
    }

    // Delete deletes the conversation the keyboard is on, at once; on
    // "New Chat" it does nothing.
    void deleteKeyDeletesTheFocusedConversation()
    {
        _record({"alpha", "beta", "gamma"});
        QListView *list = _sidebar->chatList();
        list->setFocus(Qt::TabFocusReason);
        QTest::keyClick(list, Qt::Key_Delete);

        // The first conversation deleted is the one Delete on "beta" deletes.
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Delete);
        QTRY_COMPARE(_entries(), (QStringList{"New Chat", "gamma*", "alpha"}));
        QCOMPARE(chatHistory.chats().size(), 2);
        // The keyboard stays in the list, on a neighbour.
        QVERIFY(list->hasFocus());
        QVERIFY(list->currentIndex().isValid());
        QTest::keyClick(list, Qt::Key_Up);
        QTest::keyClick(list, Qt::Key_Up);
        QCOMPARE(list->currentIndex().row(), 0);
        QTest::keyClick(list, Qt::Key_Down);
        QTest::keyClick(list, Qt::Key_Delete);
        QTRY_COMPARE(_entries(), (QStringList{"New Chat*", "alpha"}));
    }

    // Assistive technology reads the open entry as selected, and nothing
    // else; an entry's first (default) action opens it.
    void assistiveTechnologyOpensEntries()
    {
        _record({"alpha", "beta"});
        QCOMPARE(_selectedEntries(), QList<int>{1});

        QAccessibleInterface *alphaEntry = _entry(2);
        QVERIFY(alphaEntry);
        QCOMPARE(alphaEntry->text(QAccessible::Name), QStringLiteral("alpha"));
        QVERIFY(alphaEntry->state().selectable);
        QAccessibleActionInterface *actions = alphaEntry->actionInterface();
        QVERIFY(actions);
        QVERIFY(!actions->actionNames().isEmpty());
        actions->doAction(actions->actionNames().first());
        QTRY_COMPARE(_openId(), chatHistory.chats().at(1)->id);
        QCOMPARE(_entries(), (QStringList{"New Chat", "beta", "alpha*"}));
        QCOMPARE(_selectedEntries(), QList<int>{2});

        // The default action of the open entry leaves it open: the one
        // change is the action on "New Chat" after it.
        QSignalSpy changes(&chatHistory, &ChatHistory::changed);
        _entry(2)->actionInterface()->doAction(_entry(2)->actionInterface()->actionNames().first());
        QVERIFY(postedEventsHandled());
        QCOMPARE(_selectedEntries(), QList<int>{2});
        QCOMPARE(_openId(), chatHistory.chats().at(1)->id);
        QAccessibleInterface *newChat = _entry(0);
        newChat->actionInterface()->doAction(newChat->actionInterface()->actionNames().first());
        QTRY_COMPARE(_openId(), QString());
        QCOMPARE(changes.count(), 1);
        QCOMPARE(_selectedEntries(), QList<int>{0});

        // The selection follows the store, whoever changes it.
        QVERIFY(runTask(chatHistory.selectChat(chatHistory.chats().at(0)->id)).ok());
        QCOMPARE(_selectedEntries(), QList<int>{1});
        QVERIFY(runTask(chatHistory.deleteChat(chatHistory.chats().at(0)->id)).ok());
        QCOMPARE(_selectedEntries(), QList<int>{0});
    }
};

QTEST_MAIN(TestChatSidebar)
#include "tst_chat_sidebar.moc"
