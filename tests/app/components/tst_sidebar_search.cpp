// Searching from the sidebar: the "Search chats" field and its keys (Ctrl+F,
// Esc, Down), the list narrowing as the user types with a snippet under
// each found entry (also as what assistive technology reads), the open
// entry selected whenever it is shown, the whole list and its selection
// back when the field is emptied, and the words handed on for marking.

#include "app/components/chat_list_model.h"
#include "app/components/chat_search_model.h"
#include "app/components/chat_sidebar.h"
#include "app/models/chat_history.h"
#include "app/models/chat_search.h"
#include "support/conversation_store_test.h"
#include "support/model_rows.h"
#include "support/task_runner.h"

#include <QAccessible>
#include <QStyledItemDelegate>
#include <QPaintEngine>
#include <QPainter>
#include <QLineEdit>
#include <QListView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <memory>

namespace {

// A paint device that keeps the texts drawn on it, in order.
class TextRecorder : public QPaintDevice
{
public:
    QStringList texts;

    QPaintEngine *paintEngine() const override { return &_engine; }

protected:
    int metric(PaintDeviceMetric metric) const override
    {
        switch (metric) {
        case PdmWidth:
        case PdmHeight:
            return 4000;
        case PdmWidthMM:
        case PdmHeightMM:
            return 1000;
        case PdmNumColors:
            return 1 << 24;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine
    {
    public:
        explicit Engine(QStringList &texts) : _texts(texts) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        void updateState(const QPaintEngineState &) override {}
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &, const QTextItem &item) override { _texts << item.text(); }
        Type type() const override { return QPaintEngine::User; }

    private:
        QStringList &_texts;
    };
    mutable Engine _engine{texts};
};

// Paints as the list's own delegate does and keeps, for each row, the texts
// of its last painting.
class RecordingDelegate : public QStyledItemDelegate
{
public:
    RecordingDelegate(QAbstractItemDelegate *painter, QObject *parent)
        : QStyledItemDelegate(parent), _painter(painter)
    {
    }

    QHash<int, QStringList> painted;

    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        return _painter->sizeHint(option, index);
    }

    void paint(QPainter *painter, const QStyleOptionViewItem &option, const QModelIndex &index) const override
    {
        TextRecorder recorder;
        QPainter recording(&recorder);
        recording.setFont(painter->font());
        _painter->paint(&recording, option, index);
        recording.end();
        const_cast<RecordingDelegate *>(this)->painted.insert(index.row(), recorder.texts);
        _painter->paint(painter, option, index);
    }

private:
    QAbstractItemDelegate *_painter;
};

} // namespace

class TestSidebarSearch : public ConversationStoreTest
{
    Q_OBJECT

    std::unique_ptr<ChatSidebar> _sidebar;

    // What assistive technology reads in the list, from what the list
    // offers it (the entries' accessible text and description, the
    // selection): each entry's name, its description after " | " when it
    // has one, "*" when it is selected. (Offscreen no accessibility bridge
    // runs to read them; the desktop test reads them through AT-SPI.)
    QStringList _read() const
    {
        QListView *list = _sidebar->chatList();
        return rowTexts(*list->model(), [list](const QModelIndex &index) {
            QString text = index.data(Qt::AccessibleTextRole).toString();
            const QString description = index.data(Qt::AccessibleDescriptionRole).toString();
            if (!description.isEmpty()) {
                text += QStringLiteral(" | ") + description;
            }
            if (list->selectionModel()->isSelected(index)) {
                text += QLatin1Char('*');
            }
            return text;
        });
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
    void initTestCase() { QVERIFY(_startLog()); }

    void init()
    {
        QVERIFY(_startStore());
        _recordSearchSamples();
        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        _sidebar->resize(ChatSidebar::expandedWidth, 600);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));
    }

    void cleanup() { _sidebar.reset(); }

    // Once the sidebar has painted, its search index is made in the
    // background: the first key finds every conversation indexed.
    void theIndexIsMadeAfterTheFirstPaint()
    {
        const ChatSearch &search = _sidebar->searchModel()->search();
        QTRY_COMPARE(search.indexedChats(), chatHistory.chats().size());
        QVERIFY(!search.isBuildingIndex());
        _type(QStringLiteral("caf"));
        QCOMPARE(_read(),
                 (QStringList{"New Chat", "Coffee beans | A good CAFE roast is medium*",
                              "Lisbon trip | Try the Café A Brasileira"}));
    }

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
        _sidebar->toggleButton()->click();
        QVERIFY(!field->isVisible());
        _sidebar->toggleButton()->click();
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
        _sidebar->toggleButton()->click();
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

    void theLineUnderAConversationReadFromItsFile_data()
    {
        QTest::addColumn<QString>("query");
        QTest::addColumn<QString>("line");
        QTest::newRow("a word of the last reply") << "wombats" << "Facts See wombats dig in the garden.";
        QTest::newRow("after a code fence") << "prints" << "…range(3): print(i) It prints each number at a café.";
        QTest::newRow("the second question") << "third" << "And a third thing?";
        QTest::newRow("accents folded") << "cafe" << "…It prints each number at a café.";
        QTest::newRow("the first question") << "loop" << "Show me a loop in Python";
        QTest::newRow("only in a link's target") << "example" << "Facts See wombats dig in the garden.";
    }

    // A conversation saved in an earlier run, read from its file as a
    // start does: each key of the query paints the line the entry's
    // description holds, in plain text, from the first message with a
    // match.
    void theLineUnderAConversationReadFromItsFile()
    {
        QFETCH(QString, query);
        QFETCH(QString, line);
        _sidebar.reset();
        QVERIFY(runTask(chatHistory.selectChat(QString())).ok());
        const QList<ChatMessagePtr> messages{
            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Show me a loop in Python")),
            std::make_shared<ChatMessage>(MessageRole::model,
                                          QStringLiteral("Here is **a loop**:\n\n```python\nfor i in range(3):\n"
                                                         "    print(i)\n```\n\nIt prints each number at a café.")),
            std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("And a third thing?")),
            std::make_shared<ChatMessage>(
                MessageRole::model,
                QStringLiteral("# Facts\n\nSee [wombats](https://example.com/w) _dig_ in the garden.")),
        };
        for (const ChatMessagePtr &message : messages) {
            QVERIFY(runTask(chatHistory.recordMessage(message)).ok());
        }
        const QString id = chatHistory.currentChatId();
        QVERIFY(runTask(chatHistory.setTitle(id, QStringLiteral("Python loops"))).ok());
        // The store read again from its files.
        QVERIFY(runTask(chatHistory.ensureInitialized()).ok());
        QCOMPARE(chatHistory.chats().size(), 4);

        _sidebar = std::make_unique<ChatSidebar>(chatHistory);
        QListView *list = _sidebar->chatList();
        auto *recording = new RecordingDelegate(list->itemDelegate(), list);
        list->setItemDelegate(recording);
        // Wide enough for the whole line.
        _sidebar->setFixedWidth(2000);
        _sidebar->show();
        QVERIFY(QTest::qWaitForWindowExposed(_sidebar.get()));

        // Typed a key at a time: each key paints the line for the query
        // so far.
        _field()->setFocus(Qt::OtherFocusReason);
        QAbstractItemModel *shown = nullptr;
        int row = -1;
        for (const QChar key : query) {
            QTest::keyClicks(_field(), QString(key));
            shown = _sidebar->shownModel();
            row = -1;
            for (int i = 1; i < shown->rowCount(); ++i) {
                if (shown->index(i, 0).data(ChatListModel::ChatIdRole).toString() == id) {
                    row = i;
                }
            }
            QVERIFY(row > 0);
            const QString description = shown->index(row, 0).data(Qt::AccessibleDescriptionRole).toString();
            QVERIFY(!description.isEmpty());
            // What the row shows: the title, then the line.
            QTRY_COMPARE(recording->painted.value(row), (QStringList{QStringLiteral("Python loops"), description}));
        }
        QCOMPARE(shown->index(row, 0).data(Qt::AccessibleDescriptionRole).toString(), line);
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
