// The main page: the two window modes and the order of their window
// operations, the hotkeys, focus and blur, the prompt kept for the
// overlay, and the start and end of the page.

#include "app/components/chat_window.h"
#include "app/components/overlay.h"
#include "app/components/theme.h"
#include "support/loopback_http_server.h"
#include "app/main_page.h"
#include "support/updater_test_support.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "host/platform/window_events.h"
#include "support/fake_preference_store.h"
#include "support/fake_standard_folders.h"
#include "support/posted_events.h"
#include "support/recording_hotkey_service.h"
#include "support/recording_window_operations.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QLineEdit>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

namespace {

const QStringList chatModeOperations{
    QStringLiteral("setTitleBarStyle(normal, false)"),
    QStringLiteral("setHasShadow(true)"),
    QStringLiteral("setBackgroundColor(255, 33, 150, 243)"),
    QStringLiteral("setIgnoreMouseEvents(false, false)"),
    QStringLiteral("setAlwaysOnTop(false)"),
    QStringLiteral("unmaximize"),
};

const QStringList overlayModeOperations{
    QStringLiteral("setAsFrameless"),
    QStringLiteral("setHasShadow(false)"),
    QStringLiteral("setBackgroundColor(0, 0, 0, 0)"),
    QStringLiteral("setIgnoreMouseEvents(true, false)"),
    QStringLiteral("setAlwaysOnTop(true)"),
    QStringLiteral("maximize"),
};

// The page with the two ways out of the process replaced: quitting is
// counted, and the settings dialog answers what the test says.
class TestableMainPage : public MainPage
{
public:
    using MainPage::MainPage;

    int quits = 0;
    QStringList dialogPrompts;
    std::optional<QString> dialogAnswer;

protected:
    void _quitApplication() override { ++quits; }
    QCoro::Task<std::optional<QString>> _runSettingsDialog(QString prompt) override
    {
        dialogPrompts.append(prompt);
        co_return dialogAnswer;
    }
};

} // namespace

// Reaches the page's mode switch, which only its own hotkeys and buttons
// start in the program.
class MainPageTestAccess
{
public:
    static QCoro::Task<> setIsOverlay(MainPage &page, bool value) { return page._setIsOverlay(value); }
};

class TestMainPage : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    RecordingWindowOperations *_window = nullptr;
    WindowEvents _events;
    RecordingHotKeyService *_hotkeys = nullptr;
    ConversationFlow _flow{chatHistory, appSettings, apiService};
    TestableMainPage *_page = nullptr;

    // A shown page that has finished its start: chat mode applied.
    void _startPage()
    {
        _page = new TestableMainPage(*_window, _events, *_hotkeys, appSettings, chatHistory, apiService, _flow, mainSeedColor);
        _page->resize(800, 600);
        _page->show();
        QTRY_COMPARE(_window->operations, chatModeOperations);
        _window->operations.clear();
    }

    void _signIn(bool signedIn)
    {
        if (signedIn) {
            UserInfo info{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("google"),
                          std::nullopt};
            QVERIFY(runTask(appSettings.setUserInfo(info)).ok());
        } else {
            QVERIFY(runTask(appSettings.clearUserInfo()).ok());
        }
    }

    void _switch(bool overlay)
    {
        const TaskOutcome<void> outcome = runTask(MainPageTestAccess::setIsOverlay(*_page, overlay));
        QVERIFY(outcome.ok());
    }

private Q_SLOTS:
    void initTestCase()
    {
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
    }

    void init()
    {
        _window = new RecordingWindowOperations;
        _hotkeys = new RecordingHotKeyService;
    }

    void cleanup()
    {
        delete _page;
        _page = nullptr;
        delete _hotkeys;
        delete _window;
        _signIn(false);
    }

    void startsInChatModeWithBothHotKeys()
    {
        _page = new TestableMainPage(*_window, _events, *_hotkeys, appSettings, chatHistory, apiService, _flow, mainSeedColor);
        QCOMPARE(_hotkeys->calls,
                 QStringList({QStringLiteral("register Ctrl+Esc system"), QStringLiteral("register Esc inapp")}));
        QVERIFY(_page->chatWindow());
        QVERIFY(!_page->isOverlay());
        QCOMPARE(_page->displayState(), QStringLiteral("none"));
        QCOMPARE(_page->prompt(),
                 QStringLiteral("You are a trained analyst who studies user behavior on desktop computers. Using the "
                                "provided screenshot of the user's current context, determine how you can be most "
                                "helpful to the user right now. Avoid describing what you see and instead focus on "
                                "what you can do to help."));
        QTRY_COMPARE(_window->operations, chatModeOperations);
    }

    void switchingMode_data()
    {
        QTest::addColumn<bool>("overlay");
        QTest::addColumn<QStringList>("operations");
        QTest::newRow("to overlay") << true << overlayModeOperations;
        QTest::newRow("to chat") << false << chatModeOperations;
    }

    void switchingMode()
    {
        QFETCH(bool, overlay);
        QFETCH(QStringList, operations);
        _startPage();
        if (!overlay) {
            _switch(true);
            _window->operations.clear();
        }

        QCoro::Task<> switching = MainPageTestAccess::setIsOverlay(*_page, overlay);
        // The state and the page change before the window has finished
        // even its first operation.
        QCOMPARE(_window->operations.size(), 1);
        QCOMPARE(_page->isOverlay(), overlay);
        QCOMPARE(_page->chatWindow() != nullptr, !overlay);
        QCOMPARE(_page->displayState(), QStringLiteral("full"));

        QVERIFY(runTask(std::move(switching)).ok());
        QCOMPARE(_window->operations, operations);
    }

    void overlappingSwitchesInterleave()
    {
        _startPage();
        QCoro::Task<> toOverlay = MainPageTestAccess::setIsOverlay(*_page, true);
        QCoro::Task<> toChat = MainPageTestAccess::setIsOverlay(*_page, false);
        // The latest request decides the state at once.
        QVERIFY(!_page->isOverlay());
        QVERIFY(_page->chatWindow());
        QVERIFY(runTask(std::move(toOverlay)).ok());
        QVERIFY(runTask(std::move(toChat)).ok());

        QStringList interleaved;
        for (qsizetype i = 0; i < overlayModeOperations.size(); ++i) {
            interleaved << overlayModeOperations[i] << chatModeOperations[i];
        }
        QCOMPARE(_window->operations, interleaved);
        QVERIFY(!_page->isOverlay());
    }

    void exitHotKeyLeavesOverlayFirst()
    {
        _startPage();
        _switch(true);
        _window->operations.clear();

        QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::ControlModifier));
        QVERIFY(!_page->isOverlay());
        QTRY_COMPARE(_window->operations.size(), 8);
        QCOMPARE(_window->operations.mid(0, 3),
                 QStringList({QStringLiteral("setAlwaysOnTop(true)"), QStringLiteral("focus"),
                              chatModeOperations.first()}));
        // The chat mode's operations in their order, its own
        // always-on-top(false) after the hotkey's always-on-top(true).
        QStringList chatSteps = _window->operations;
        chatSteps.removeAt(1);
        chatSteps.removeAt(0);
        QCOMPARE(chatSteps, chatModeOperations);
        QCOMPARE(_page->quits, 0);
    }

    void hotkeyInChatModeQuits_data()
    {
        QTest::addColumn<int>("modifiers");
        QTest::newRow("Ctrl+Esc") << int(Qt::ControlModifier);
        QTest::newRow("Esc") << int(Qt::NoModifier);
    }

    void hotkeyInChatModeQuits()
    {
        QFETCH(int, modifiers);
        _startPage();
        QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::KeyboardModifiers(modifiers)));
        QCOMPARE(_page->quits, 1);
        QVERIFY(postedEventsHandled());
        QVERIFY(_window->operations.isEmpty());
    }

    // Esc in the sidebar's search field empties the field and leaves the
    // program running; Ctrl+Esc still quits from there, and Esc in an empty
    // field quits as anywhere else.
    void escapeInAFilledSearchFieldDoesNotQuit()
    {
        _startPage();
        auto *field = _page->findChild<QLineEdit *>(QStringLiteral("searchChats"));
        QVERIFY(field);
        _page->activateWindow();
        field->setFocus(Qt::OtherFocusReason);
        QTRY_COMPARE(QApplication::focusWidget(), field);
        QTest::keyClicks(field, QStringLiteral("tax"));

        QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::NoModifier));
        QCOMPARE(_page->quits, 0);
        QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::ControlModifier));
        QCOMPARE(_page->quits, 1);

        field->clear();
        QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::NoModifier));
        QCOMPARE(_page->quits, 2);
    }

    void focusAndBlur()
    {
        _startPage();
        // In chat mode a blur changes nothing and a focus only logs.
        Q_EMIT _events.blurred();
        Q_EMIT _events.focused();
        QVERIFY(postedEventsHandled());
        QVERIFY(_window->operations.isEmpty());
        QVERIFY(!_page->isOverlay());

        _switch(true);
        QWidget *overlay = _page->content();
        QCOMPARE(_page->displayState(), QStringLiteral("full"));
        Q_EMIT _events.blurred();
        QCOMPARE(_page->displayState(), QStringLiteral("none"));
        QCOMPARE(_page->content(), overlay);

        _window->operations.clear();
        Q_EMIT _events.focused();
        QVERIFY(!_page->isOverlay());
        QTRY_COMPARE(_window->operations, chatModeOperations);
        // Leaving the overlay keeps the display state; entering it again
        // starts on the start screen.
        QCOMPARE(_page->displayState(), QStringLiteral("none"));
        Q_EMIT _events.blurred();
        QCOMPARE(_page->displayState(), QStringLiteral("none"));
        _switch(true);
        QCOMPARE(_page->displayState(), QStringLiteral("full"));
    }

    // The focus and blur the window reports while it is being reshaped for
    // the overlay, or a focus that no blur came before, are the platform's,
    // not the user's: the overlay stays, on its start screen. A blur and
    // then a focus once it is shown still return to chat mode.
    void focusWhileEnteringTheOverlay_data()
    {
        QTest::addColumn<QString>("during");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("staysInOverlay");
        QTest::addColumn<QString>("displayState");
        QTest::newRow("focus while maximising") << "maximize" << QStringList{"focus"} << true << "full";
        QTest::newRow("blur and focus while frameless") << "setAsFrameless" << QStringList{"blur", "focus"} << true
                                                        << "full";
        QTest::newRow("blur and focus while on top") << "setAlwaysOnTop(true)" << QStringList{"blur", "focus"}
                                                     << true << "full";
        QTest::newRow("focus after entering") << "" << QStringList{"focus"} << true << "full";
        QTest::newRow("blur and focus after entering") << "" << QStringList{"blur", "focus"} << false << "none";
    }

    void focusWhileEnteringTheOverlay()
    {
        QFETCH(QString, during);
        QFETCH(QStringList, events);
        QFETCH(bool, staysInOverlay);
        QFETCH(QString, displayState);
        _startPage();
        auto send = [this, events] {
            for (const QString &event : events) {
                if (event == QLatin1String("focus")) {
                    Q_EMIT _events.focused();
                } else {
                    Q_EMIT _events.blurred();
                }
            }
        };
        if (!during.isEmpty()) {
            _window->onOperation = [during, send](const QString &operation) {
                if (operation == during) {
                    send();
                }
            };
        }
        _switch(true);
        if (during.isEmpty()) {
            send();
        }
        QVERIFY(postedEventsHandled());
        QCOMPARE(_page->isOverlay(), staysInOverlay);
        QCOMPARE(_page->displayState(), displayState);
        QCOMPARE(_window->operations.mid(0, overlayModeOperations.size()), overlayModeOperations);
        if (staysInOverlay) {
            QCOMPARE(_window->operations, overlayModeOperations);
        }
    }

    void blurOfHiddenPageChangesNothing()
    {
        _startPage();
        _switch(true);
        _page->hide();
        Q_EMIT _events.blurred();
        QCOMPARE(_page->displayState(), QStringLiteral("full"));
    }

    void settingsDialogPrompt_data()
    {
        QTest::addColumn<bool>("hasResult");
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("expected");
        QTest::newRow("edited") << true << "Be brief." << "Be brief.";
        QTest::newRow("emptied") << true << "" << "";
        QTest::newRow("no result") << false << "" << MainPage::defaultPrompt;
    }

    void settingsDialogPrompt()
    {
        QFETCH(bool, hasResult);
        QFETCH(QString, answer);
        QFETCH(QString, expected);
        _startPage();
        if (hasResult) {
            _page->dialogAnswer = answer;
        }
        // Opened from the chat window's gear button.
        auto *gear = _page->chatWindow()->findChild<QToolButton *>(QStringLiteral("settingsButton"));
        QVERIFY(gear);
        gear->click();
        QTRY_COMPARE(_page->dialogPrompts, QStringList({MainPage::defaultPrompt}));
        QTRY_COMPARE(_page->prompt(), expected);
        QVERIFY(postedEventsHandled());
        QCOMPARE(_page->prompt(), expected);
    }

    void enterOverlayButton()
    {
        _signIn(true);
        _startPage();
        auto *button = _page->chatWindow()->findChild<QPushButton *>(QStringLiteral("enterOverlayButton"));
        QVERIFY(button && button->isEnabled());
        button->click();
        QVERIFY(_page->isOverlay());
        QCOMPARE(_page->displayState(), QStringLiteral("full"));
        QTRY_COMPARE(_window->operations, overlayModeOperations);
    }

    // The update check asks for the catalog only once the page's window has
    // shown its first frame: a page that is not shown yet lets another
    // request to the same server go and come back without asking, and the
    // request follows the first frame.
    void updateCheckWaitsForTheFirstFrame()
    {
        LoopbackHttpServer server(LoopbackHttpServer::Scheme::Http);
        server.setRoute(QStringLiteral("/_versions.json"), {200, "application/json", "[]", false});
        server.setRoute(QStringLiteral("/other"), {200, "text/plain", "other", false});
        Facility<PackageInfo>::install<FixedPackageInfo>();
        qputenv(SelfUpdaterController::catalogUrlVariable, server.url(QStringLiteral("/_versions.json")).toUtf8());
        _page = new TestableMainPage(*_window, _events, *_hotkeys, appSettings, chatHistory, apiService, _flow, mainSeedColor);
        qunsetenv(SelfUpdaterController::catalogUrlVariable);
        QCOMPARE(_page->updater().status(), UpdaterStatus::checking);

        QNetworkAccessManager network;
        std::unique_ptr<QNetworkReply> other(network.get(QNetworkRequest(QUrl(server.url(QStringLiteral("/other"))))));
        QTRY_VERIFY(other->isFinished());
        QVERIFY(postedEventsHandled());
        QCOMPARE(server.requested, QStringList{QStringLiteral("/other")});

        qsizetype requestsAtFirstFrame = -1;
        connect(_page, &MainPage::firstFrameShown, this, [&] { requestsAtFirstFrame = server.requested.size(); });
        _page->resize(800, 600);
        _page->show();
        QTRY_COMPARE(server.requested, QStringList({QStringLiteral("/other"), QStringLiteral("/_versions.json")}));
        QCOMPARE(requestsAtFirstFrame, 1);
        QTRY_VERIFY(_page->updater().status() != UpdaterStatus::checking);
    }

    // Ctrl+Esc taken by another program at start: entering the overlay asks
    // for it again, and the hint names it and the other way out for as long
    // as the program does not hold it.
    void exitKeyTakenIsNamedAndAskedForAgain_data()
    {
        QTest::addColumn<bool>("takenAtStart");
        QTest::addColumn<bool>("freedBeforeEntry");
        QTest::addColumn<int>("registrations");
        QTest::addColumn<QString>("hint");
        const QString capture = QStringLiteral("\nVisible to screen capture and sharing on this system");
        QTest::newRow("held") << false << false << 1 << QStringLiteral("Ctrl+Esc to exit overlay") + capture;
        QTest::newRow("still taken") << true << false << 2
                                     << QStringLiteral("Switch to the V\u0101rnu window (task bar or Alt+Tab) to exit "
                                                       "overlay") + capture +
                QStringLiteral("\nCtrl+Esc is taken by another program");
        QTest::newRow("freed since") << true << true << 2 << QStringLiteral("Ctrl+Esc to exit overlay") + capture;
    }

    void exitKeyTakenIsNamedAndAskedForAgain()
    {
        QFETCH(bool, takenAtStart);
        QFETCH(bool, freedBeforeEntry);
        QFETCH(int, registrations);
        QFETCH(QString, hint);
        if (takenAtStart) {
            _hotkeys->taken = QStringList{QStringLiteral("Ctrl+Esc")};
        }
        _startPage();
        QCOMPARE(_page->holdsExitHotKey(), !takenAtStart);
        if (freedBeforeEntry) {
            _hotkeys->taken.clear();
        }

        _switch(true);
        auto *overlay = qobject_cast<OverlayView *>(_page->content());
        QVERIFY(overlay);
        QTRY_COMPARE(overlay->hudMessage(), std::optional<QString>(hint));
        QCOMPARE(_hotkeys->calls.count(QStringLiteral("register Ctrl+Esc system")), registrations);
        const bool held = !takenAtStart || freedBeforeEntry;
        QCOMPARE(_page->holdsExitHotKey(), held);
        QCOMPARE(overlay->exitKeyProblem().has_value(), !held);

        // The way out the hint gives works: Ctrl+Esc where it is held, the
        // focus where it is not.
        if (held) {
            QVERIFY(_hotkeys->press(Qt::Key_Escape, Qt::ControlModifier));
        } else {
            QVERIFY(!_hotkeys->press(Qt::Key_Escape, Qt::ControlModifier));
            Q_EMIT _events.blurred();
            Q_EMIT _events.focused();
        }
        QVERIFY(!_page->isOverlay());
        QCOMPARE(_page->quits, 0);
    }

    void disposeUnregistersAndUnsubscribes()
    {
        _startPage();
        _switch(true);
        _hotkeys->calls.clear();
        delete _page;
        _page = nullptr;
        // The page's two keys, then the overlay's eight as the overlay goes.
        QCOMPARE(_hotkeys->calls,
                 QStringList({QStringLiteral("unregister Ctrl+Esc system"), QStringLiteral("unregister Esc inapp"),
                              QStringLiteral("unregister Ctrl+F1 system"), QStringLiteral("unregister Ctrl+Space system"),
                              QStringLiteral("unregister Ctrl+F12 system"), QStringLiteral("unregister Ctrl+Minus system"),
                              QStringLiteral("unregister Ctrl+Shift+Equal system"),
                              QStringLiteral("unregister Ctrl+Equal system"),
                              QStringLiteral("unregister Ctrl+BracketLeft system"),
                              QStringLiteral("unregister Ctrl+BracketRight system")}));
        QVERIFY(_hotkeys->registered.isEmpty());
        // A window event after the page is gone reaches nobody.
        _window->operations.clear();
        Q_EMIT _events.focused();
        QVERIFY(postedEventsHandled());
        QVERIFY(_window->operations.isEmpty());
    }
};

QTEST_MAIN(TestMainPage)
#include "tst_main_page.moc"
