// The conversation sidebar: its entries and their bold rules, what tapping
// them does, the delete buttons, the collapse toggle, and that a change of
// one conversation changes one row.

#include "app/components/chat_list_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_history.h"
#include "app/models/current_typing_id.h"
#include "support/chat_history_test_access.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"

#include <QAccessible>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

class TestChatSidebar : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _logRoot;
    std::unique_ptr<QTemporaryDir> _root;
    std::unique_ptr<ChatSidebar> _sidebar;

    // Creates conversations with the given titles; the last is the newest
    // and selected.
    void _record(const QStringList &titles)
    {
        for (const QString &title : titles) {
            QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
            QVERIFY(runTask(chatHistory.recordMessage(std::make_shared<ChatMessage>("user", title))).ok());
            QTest::qWait(2);
        }
    }

    QStringList _entries() const
    {
        QStringList entries;
        const ChatListModel *model = _sidebar->model();
        for (int row = 0; row < model->rowCount(); ++row) {
            const QModelIndex index = model->index(row);
            entries << index.data().toString() + (index.data(ChatListModel::IsBoldRole).toBool() ? "*" : "");
        }
        return entries;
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

    void _click(int row)
    {
        QListView *list = _sidebar->chatList();
        const QRect rect = list->visualRect(_sidebar->model()->index(row));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, rect.center() - QPoint(rect.width() / 4, 0));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_logRoot.isValid());
        QDir(_logRoot.path()).mkpath(QStringLiteral("tmp"));
        Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(_logRoot.path()));
        QVERIFY(runTask(alog.ensureInitialized()).ok());
    }

    void init()
    {
        _root = std::make_unique<QTemporaryDir>();
        QDir(_root->path()).mkpath(QStringLiteral("Documents"));
        Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(_root->path()));
        Facility<SecureStore>::install<FakeSecureStore>();
        ChatHistoryTestAccess::reset();
        QVERIFY(runTask(chatHistory.ensureInitialized()).ok());
        currentTypingId.clear();
        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        _sidebar->resize(ChatSidebar::expandedWidth, 600);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));
    }

    void cleanup() { _sidebar.reset(); }

    void withoutConversationsOnlyNewChatInBold()
    {
        QCOMPARE(_entries(), QStringList{"New Chat*"});
        QTest::qWait(10);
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

        // Tapping the selected entry again changes nothing.
        changes.clear();
        _click(2);
        QTest::qWait(20);
        QCOMPARE(changes.count(), 0);

        _click(0);
        QTRY_COMPARE(chatHistory.currentChatId(), QString());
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
};

QTEST_MAIN(TestChatSidebar)
#include "tst_chat_sidebar.moc"
