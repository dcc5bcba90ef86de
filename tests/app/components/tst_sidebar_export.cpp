// Exporting a conversation from the sidebar: Ctrl+E on the entry the
// keyboard is on and the entry's context menu ("Export as Markdown…") ask
// where to save, starting in the documents folder with the title as the
// file name and saying the copy is not encrypted; the file is written
// there; cancelling writes nothing; a failure is logged and shown in the
// error dialog.

#include "app/components/chat_exporter.h"
#include "app/components/chat_list_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_export.h"
#include "app/models/chat_history.h"
#include "host/platform/standard_folders.h"
#include "support/conversation_store_test.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "utils/dialog_service.h"

#include <QAccessible>
#include <QContextMenuEvent>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

namespace {

// Shows nothing; remembers what the error dialog was asked to show.
class RecordingPresenter final : public ErrorPresenter
{
public:
    bool canShow() const override { return true; }
    QCoro::Task<> show(QString message) override
    {
        shown << message;
        co_return;
    }
    QStringList shown;
};

// What the save dialog was asked, and the answer it gives.
struct Asked
{
    QWidget *parent = nullptr;
    QString title;
    QString proposedPath;
    QString filter;
};

} // namespace

class TestSidebarExport : public ConversationStoreTest
{
    Q_OBJECT

    std::unique_ptr<ChatSidebar> _sidebar;
    QList<Asked> _asked;
    QString _answer;
    std::shared_ptr<RecordingPresenter> _presenter;

    QString _documents(const QString &name) const
    {
        return QDir(StandardFolders::instance().documents()).filePath(name);
    }

    // Puts the keyboard on the entry of the row.
    void _keyboardOn(int row)
    {
        QListView *list = _sidebar->chatList();
        list->setFocus(Qt::TabFocusReason);
        list->setCurrentIndex(list->model()->index(row, 0));
    }

    // Opens the context menu with the event (the keyboard's goes to the
    // list, the mouse's to its viewport, as Qt sends them) and, once it
    // shows, chooses its action named `choose` (or closes it when empty);
    // the names of the menu's items as assistive technology reads them.
    QStringList _contextMenu(QContextMenuEvent &event, const QString &choose)
    {
        _menuNames.clear();
        _choose = choose;
        QTimer::singleShot(0, this, &TestSidebarExport::_answerMenu);
        QListView *list = _sidebar->chatList();
        QWidget *target = event.reason() == QContextMenuEvent::Mouse ? list->viewport() : list;
        QCoreApplication::sendEvent(target, &event);
        // Without a menu the timer is still to come.
        QCoreApplication::processEvents();
        return _menuNames;
    }

    void _answerMenu()
    {
        auto *menu = qobject_cast<QMenu *>(QApplication::activePopupWidget());
        if (!menu) {
            return;
        }
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(menu);
        for (int i = 0; face && i < face->childCount(); ++i) {
            _menuNames << face->child(i)->text(QAccessible::Name);
        }
        for (QAction *action : menu->actions()) {
            if (!_choose.isEmpty() && action->text() == _choose) {
                menu->setActiveAction(action);
                QTest::keyClick(menu, Qt::Key_Return);
                return;
            }
        }
        menu->close();
    }

    QStringList _menuNames;
    QString _choose;

private Q_SLOTS:
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_startStore());
        _record(QStringLiteral("Lisbon: where to eat?"), {QStringLiteral("Try **Café A Brasileira**.")});
        _record(QStringLiteral("Tax return"), {QStringLiteral("File before April.")});
        _presenter = std::make_shared<RecordingPresenter>();
        dialogService.setPresenter(_presenter);
        _asked.clear();
        _answer.clear();
        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        _sidebar->exporter().setChooser(
            [this](QWidget *parent, const QString &title, const QString &proposedPath, const QString &filter) {
                _asked.append({parent, title, proposedPath, filter});
                return _answer;
            });
        _sidebar->resize(ChatSidebar::expandedWidth, 600);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));
    }

    void cleanup()
    {
        _sidebar.reset();
        dialogService.setPresenter(nullptr);
    }

    // Ctrl+E exports the conversation the keyboard is on (not the open
    // one), into the chosen file.
    void ctrlEExportsTheEntryTheKeyboardIsOn()
    {
        _answer = QDir(_root->path()).filePath(QStringLiteral("chosen.md"));
        LogTail log;
        log.mark();
        _keyboardOn(2);
        QTest::keyClick(_sidebar->chatList(), Qt::Key_E, Qt::ControlModifier);

        QCOMPARE(_asked.size(), 1);
        QCOMPARE(_asked.first().title, QStringLiteral("Export as Markdown (not encrypted)"));
        QVERIFY(_asked.first().title.contains(QStringLiteral("not encrypted")));
        QCOMPARE(_asked.first().proposedPath, _documents(QStringLiteral("Lisbon_ where to eat_.md")));
        QCOMPARE(_asked.first().filter, QStringLiteral("Markdown (*.md)"));
        QCOMPARE(_asked.first().parent, _sidebar->window());

        const ChatPtr lisbon = _chat(QStringLiteral("Lisbon: where to eat?"));
        QFile file(_answer);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(file.readAll()), ChatExport::markdown(*lisbon));
        QVERIFY(!(QFileInfo(_answer).permissions() & (QFile::ReadGroup | QFile::ReadOther)));
        QVERIFY2(
            log.text().contains(AppLogger::formatRecord(AppLogger::Level::Info,
                                                        QStringLiteral("Exported a conversation as Markdown to \"%1\"")
                                                            .arg(QDir::toNativeSeparators(_answer)))),
            qPrintable(log.text()));
        QVERIFY(_presenter->shown.isEmpty());
        // The open conversation stays open.
        QCOMPARE(chatHistory.currentChatId(), _chat(QStringLiteral("Tax return"))->id);
    }

    void ctrlEOnNewChatAsksNothing()
    {
        _keyboardOn(0);
        QTest::keyClick(_sidebar->chatList(), Qt::Key_E, Qt::ControlModifier);
        QCOMPARE(_asked.size(), 0);
    }

    void cancellingWritesNothing()
    {
        _keyboardOn(1);
        QTest::keyClick(_sidebar->chatList(), Qt::Key_E, Qt::ControlModifier);
        QCOMPARE(_asked.size(), 1);
        QCOMPARE(QDir(_root->path()).entryList({QStringLiteral("*.md")}, QDir::Files, QDir::Name), QStringList{});
        QCOMPARE(QDir(StandardFolders::instance().documents()).entryList({QStringLiteral("*.md")}, QDir::Files),
                 QStringList{});
        QVERIFY(_presenter->shown.isEmpty());
    }

    // A file that cannot be written: the reason in the log and in the
    // error dialog.
    void aFailureIsShown()
    {
        _answer = QDir(_root->path()).filePath(QStringLiteral("missing folder/chosen.md"));
        LogTail log;
        log.mark();
        _keyboardOn(1);
        QTest::keyClick(_sidebar->chatList(), Qt::Key_E, Qt::ControlModifier);
        QTRY_COMPARE(_presenter->shown.size(), 1);
        QVERIFY2(_presenter->shown.first().startsWith(QStringLiteral("Cannot export the conversation: ")),
                 qPrintable(_presenter->shown.first()));
        QVERIFY(_presenter->shown.first().contains(QDir::toNativeSeparators(_answer))
                || _presenter->shown.first().contains(_answer));
        QVERIFY2(log.text().contains(QStringLiteral("ERROR: exportChat: ")), qPrintable(log.text()));
        QVERIFY(!QFileInfo::exists(_answer));
    }

    // The context menu of a conversation offers the export by name; from
    // the keyboard it is the menu of the entry the keyboard is on, from
    // the mouse of the entry under it. "New Chat" has no menu.
    void contextMenuExports()
    {
        _answer = QDir(_root->path()).filePath(QStringLiteral("from-menu.md"));
        _keyboardOn(1);
        QContextMenuEvent keyboard(QContextMenuEvent::Keyboard, QPoint(5, 5),
                                   _sidebar->chatList()->mapToGlobal(QPoint(5, 5)));
        const QStringList names = _contextMenu(keyboard, ChatSidebar::exportActionText);
        QCOMPARE(names, QStringList{QStringLiteral("Export as Markdown…")});
        QCOMPARE(_asked.size(), 1);
        QCOMPARE(_asked.first().proposedPath, _documents(QStringLiteral("Tax return.md")));
        QTRY_VERIFY(QFileInfo::exists(_answer));

        QListView *list = _sidebar->chatList();
        const QRect lisbon = list->visualRect(list->model()->index(2, 0));
        QContextMenuEvent mouse(QContextMenuEvent::Mouse, lisbon.center(),
                                list->viewport()->mapToGlobal(lisbon.center()));
        _contextMenu(mouse, ChatSidebar::exportActionText);
        QCOMPARE(_asked.size(), 2);
        QCOMPARE(_asked.last().proposedPath, _documents(QStringLiteral("Lisbon_ where to eat_.md")));

        // Closed without a choice: nothing is asked.
        _contextMenu(mouse, QString());
        QCOMPARE(_asked.size(), 2);

        const QRect newChat = list->visualRect(list->model()->index(0, 0));
        QContextMenuEvent onNewChat(QContextMenuEvent::Mouse, newChat.center(),
                                    list->viewport()->mapToGlobal(newChat.center()));
        QVERIFY(_contextMenu(onNewChat, ChatSidebar::exportActionText).isEmpty());
        QCOMPARE(_asked.size(), 2);
    }

    // During a search the found entries export as the others do.
    void exportsAFoundEntry()
    {
        _answer = QDir(_root->path()).filePath(QStringLiteral("found.md"));
        _sidebar->searchField()->setText(QStringLiteral("brasileira"));
        QCOMPARE(_sidebar->chatList()->model()->rowCount(), 2);
        _keyboardOn(1);
        QTest::keyClick(_sidebar->chatList(), Qt::Key_E, Qt::ControlModifier);
        QCOMPARE(_asked.size(), 1);
        QCOMPARE(_asked.first().proposedPath, _documents(QStringLiteral("Lisbon_ where to eat_.md")));
        QVERIFY(QFileInfo::exists(_answer));
    }
};

QTEST_MAIN(TestSidebarExport)
#include "tst_sidebar_export.moc"
