// The settings dialog over the real settings model and backend client with
// fake stores beneath: what each way of closing hands back, the two
// switches, signing out and in, and the controls' accessible names.

#include "app/components/avatar_circle.h"
#include "app/components/settings_dialog.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/components/theme.h"
#include "host/platform/platform_hotkey_service.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAccessible>
#include <QCoro/QCoroTimer>
#include <QCheckBox>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTemporaryDir>
#include <QToolButton>
#include <QtTest>

#include <functional>
#include <memory>

namespace {

QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

// A sign-in that has not ended yet: the browser is still open.
QCoro::Task<> pendingSignIn()
{
    co_await QCoro::sleepFor(std::chrono::hours(1));
}

QCoro::Task<> failingSignIn()
{
    throw std::runtime_error("Could not launch https://example.test");
    co_return;
}

} // namespace

class TestSettingsDialog : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    FakePreferenceStore *_prefs = nullptr;
    FakeSecureStore *_secure = nullptr;
    std::unique_ptr<QWidget> _page;
    int _signIns = 0;
    LogTail _log;

    SettingsDialog::SignIn _countingSignIn()
    {
        return [this] {
            ++_signIns;
            return pendingSignIn();
        };
    }

    // Opens the dialog over the page with ask(), lets `act` work on it once
    // it is shown, and yields what ask() hands back.
    TaskOutcome<std::optional<QVariantMap>> _ask(const QString &prompt, const std::function<void(SettingsDialog *)> &act)
    {
        QTimer::singleShot(0, this, [this, act] {
            auto *dialog = _page->findChild<SettingsDialog *>();
            QVERIFY(dialog);
            QVERIFY(QTest::qWaitForWindowExposed(dialog));
            act(dialog);
        });
        return runTask(SettingsDialog::ask(_page.get(), prompt, appSettings, apiService, _countingSignIn()),
                       std::chrono::seconds(10));
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        QVERIFY(installTestFolders(_root.path()));
    }

    void init()
    {
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        QVERIFY(runTask(appSettings.clearUserInfo()).ok());
        appSettings.setIsAutoSnapping(false);
        appSettings.setHasRealtimeInfo(false);
        QVERIFY(runTask(apiService.clearTokens()).ok());
        _prefs->values.clear();
        _secure->operations.clear();
        _signIns = 0;
        _page = std::make_unique<QWidget>();
        _page->setPalette(paletteFromSeed(mainSeedColor, Brightness::Light));  // as the shell sets it
        _page->resize(900, 700);
        _page->show();
        QVERIFY(QTest::qWaitForWindowExposed(_page.get()));
        _log.mark();
    }

    void cleanup()
    {
        _page.reset();
    }

    void closeControlHandsBackThePrompt_data()
    {
        QTest::addColumn<QString>("prompt");
        QTest::addColumn<QString>("typed");        // appended to the field
        QTest::addColumn<bool>("clearFirst");
        QTest::addColumn<QString>("expected");
        QTest::newRow("unchanged") << "Be brief." << QString() << false << "Be brief.";
        QTest::newRow("edited") << "Be brief." << " Use lists." << false << "Be brief. Use lists.";
        QTest::newRow("emptied") << "Be brief." << QString() << true << QString();
    }

    void closeControlHandsBackThePrompt()
    {
        QFETCH(QString, prompt);
        QFETCH(QString, typed);
        QFETCH(bool, clearFirst);
        QFETCH(QString, expected);

        QPointer<SettingsDialog> seen;
        const auto outcome = _ask(prompt, [&](SettingsDialog *dialog) {
            seen = dialog;
            QCOMPARE(dialog->promptField()->toPlainText(), prompt);
            if (clearFirst) {
                dialog->promptField()->clear();
            }
            dialog->promptField()->moveCursor(QTextCursor::End);
            QTest::keyClicks(dialog->promptField(), typed);
            QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        });
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QVERIFY(outcome.value->has_value());
        QCOMPARE(**outcome.value, QVariantMap({{QStringLiteral("prompt"), expected}}));
        QCOMPARE((*outcome.value)->value(QStringLiteral("prompt")).typeId(), QMetaType::QString);
        QTRY_VERIFY(!seen);  // released once the result is taken
    }

    void otherDismissalsHandBackNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Escape") << "escape";
        QTest::newRow("a click beside the dialog") << "barrier";
        QTest::newRow("the window's close request") << "close";
        QTest::newRow("the page goes away") << "page";
    }

    void otherDismissalsHandBackNothing()
    {
        QFETCH(QString, how);
        QPointer<SettingsDialog> seen;
        const auto outcome = _ask(QStringLiteral("Keep me."), [&](SettingsDialog *dialog) {
            seen = dialog;
            QTest::keyClicks(dialog->promptField(), QStringLiteral(" Edited."));
            if (how == QLatin1String("escape")) {
                QTest::keyClick(dialog->promptField(), Qt::Key_Escape);
            } else if (how == QLatin1String("barrier")) {
                QVERIFY(dialog->barrier());
                QVERIFY(dialog->barrier()->isVisible());
                QCOMPARE(dialog->barrier()->geometry(), _page->rect());
                QTest::mouseClick(dialog->barrier(), Qt::LeftButton, {}, QPoint(5, 5));
            } else if (how == QLatin1String("close")) {
                dialog->close();
            } else {
                _page.reset();
            }
        });
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QVERIFY(!outcome.value->has_value());
        QTRY_VERIFY(!seen);
        if (_page) {
            QVERIFY(!_page->findChild<QWidget *>(QStringLiteral("dialogBarrier")));
        }
    }

    void enterMakesALineBreak()
    {
        const auto outcome = _ask(QStringLiteral("one"), [&](SettingsDialog *dialog) {
            dialog->promptField()->moveCursor(QTextCursor::End);
            QTest::keyClick(dialog->promptField(), Qt::Key_Return);
            QTest::keyClicks(dialog->promptField(), QStringLiteral("two"));
            QVERIFY(dialog->isVisible());
            QTest::mouseClick(dialog->closeButton(), Qt::LeftButton);
        });
        QVERIFY(outcome.ok() && outcome.value->has_value());
        QCOMPARE((*outcome.value)->value(QStringLiteral("prompt")).toString(), QStringLiteral("one\ntwo"));
        QCOMPARE(_signIns, 0);
    }

    void switchesTakeEffectAtOnce_data()
    {
        QTest::addColumn<bool>("autoSnapshot");
        QTest::newRow("Auto snapshot") << true;
        QTest::newRow("Has realtime info") << false;
    }

    void switchesTakeEffectAtOnce()
    {
        QFETCH(bool, autoSnapshot);
        const QString key = autoSnapshot ? QStringLiteral("is_auto_snapping") : QStringLiteral("has_realtime_info");
        auto read = [&] { return autoSnapshot ? appSettings.isAutoSnapping() : appSettings.hasRealtimeInfo(); };
        SettingsDialog dialog(QString(), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCheckBox *box = autoSnapshot ? dialog.autoSnapshotBox() : dialog.realtimeInfoBox();
        QCOMPARE(accessibleName(box), QString::fromLatin1(QTest::currentDataTag()));

        // The label beside the box does not react.
        QLabel *label = nullptr;
        for (QLabel *candidate : dialog.findChildren<QLabel *>()) {
            if (candidate->text() == QLatin1String(QTest::currentDataTag())) {
                label = candidate;
            }
        }
        QVERIFY(label);
        QTest::mouseClick(label, Qt::LeftButton);
        QVERIFY(!read());
        QVERIFY(!_prefs->values.contains(key));

        QTest::mouseClick(box, Qt::LeftButton);
        QVERIFY(read());
        QCOMPARE(_prefs->values.value(key), QVariant(true));
        QVERIFY(box->isChecked());

        // The box follows the model, whoever changes it.
        if (autoSnapshot) {
            appSettings.setIsAutoSnapping(false);
        } else {
            appSettings.setHasRealtimeInfo(false);
        }
        QVERIFY(!box->isChecked());

        // The toggle action of assistive technology, and the space bar.
        QAccessibleActionInterface *actions = QAccessible::queryAccessibleInterface(box)->actionInterface();
        QVERIFY(actions);
        actions->doAction(QAccessibleActionInterface::toggleAction());
        QVERIFY(read());
        box->setFocus();
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(!read());
        QCOMPARE(_prefs->values.value(key), QVariant(false));

        // Closing without a result keeps the switch.
        QTest::mouseClick(box, Qt::LeftButton);
        dialog.reject();
        QVERIFY(read());
        QCOMPARE(_prefs->values.value(key), QVariant(true));
    }

    void signOutClearsTokensThenIdentity()
    {
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(QStringLiteral("id-1"), QStringLiteral("refresh-1"))).ok());
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Ada Lovelace"), QStringLiteral("ada@example.com"),
                                                         QStringLiteral("google"), std::nullopt}))
                    .ok());
        appSettings.setIsAutoSnapping(true);
        _secure->asynchronous = true;  // as the system keychain answers
        _secure->operations.clear();

        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(dialog.nameLabel()->isVisible());
        QCOMPARE(dialog.nameLabel()->text(), QStringLiteral("Ada Lovelace"));
        QCOMPARE(dialog.emailLabel()->text(), QStringLiteral("ada@example.com"));
        QVERIFY(dialog.nameLabel()->y() < dialog.emailLabel()->y());
        QCOMPARE(dialog.signButton()->text(), QStringLiteral("Sign out"));
        QCOMPARE(accessibleName(dialog.signButton()), QStringLiteral("Sign out"));

        // When the identity is cleared, both tokens are already gone.
        QStringList operationsAtClear;
        QObject listening;  // ends the connection with this test
        connect(&appSettings, &AppSettings::changed, &listening, [&] {
            if (!appSettings.email()) {
                operationsAtClear = _secure->operations;
            }
        });
        QTest::mouseClick(dialog.signButton(), Qt::LeftButton);
        QTRY_VERIFY(!_prefs->values.contains(QStringLiteral("name")) && !appSettings.email());
        QCOMPARE(operationsAtClear, QStringList({"delete id_token", "delete refresh_token"}));
        QVERIFY(!apiService.hasTokens());
        QVERIFY(_secure->entries.isEmpty());
        QVERIFY(!_prefs->values.contains(QStringLiteral("email")));
        QVERIFY(!_prefs->values.contains(QStringLiteral("id_provider")));
        QVERIFY(appSettings.isAutoSnapping());  // the switches are kept

        QVERIFY(dialog.isVisible());
        QVERIFY(!dialog.nameLabel()->isVisible());
        QVERIFY(!dialog.emailLabel()->isVisible());
        QCOMPARE(dialog.signButton()->text(), QStringLiteral("Sign in"));
        QCOMPARE(accessibleName(dialog.signButton()), QStringLiteral("Sign in"));
        QCOMPARE(_signIns, 0);
        _secure->asynchronous = false;

        // Service calls fail from now on until the next sign-in.
        QCOMPARE(runTask(apiService.callPredict()).error.value_or(QString()),
                 QStringLiteral("User tokens are missing from the session."));
    }

    void signInIsStartedAndNotAwaited()
    {
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(!dialog.nameLabel()->isVisible());
        QCOMPARE(dialog.avatar()->look(), AvatarCircle::Look::Person);
        // The avatar does not react to taps here.
        QTest::mouseClick(dialog.avatar(), Qt::LeftButton);
        QCOMPARE(_signIns, 0);
        QTest::mouseClick(dialog.signButton(), Qt::LeftButton);
        QCOMPARE(_signIns, 1);
        QVERIFY(dialog.isVisible());

        // The identity arriving later turns the row signed in.
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Dev User"), QStringLiteral("dev.user@example.com"),
                                                         QStringLiteral("devhost"), std::nullopt}))
                    .ok());
        QVERIFY(dialog.nameLabel()->isVisible());
        QCOMPARE(dialog.signButton()->text(), QStringLiteral("Sign out"));
        QCOMPARE(dialog.avatar()->look(), AvatarCircle::Look::Initials);
        QCOMPARE(dialog.avatar()->initials(), QStringLiteral("DU"));
    }

    void aFailedSignInIsLogged()
    {
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, [] { return failingSignIn(); }, _page.get());
        dialog.show();
        QTest::mouseClick(dialog.signButton(), Qt::LeftButton);
        QTRY_VERIFY(_log.text().contains(AppLogger::mark(AppLogger::Level::Error) +
                                       QStringLiteral(" ERROR: startSignIn: Could not launch https://example.test\n")));
        QVERIFY(dialog.isVisible());
    }

    void controlsAndFrame()
    {
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCOMPARE(accessibleName(dialog.closeButton()), QStringLiteral("Close"));
        QCOMPARE(accessibleName(dialog.promptField()), QStringLiteral("System prompt:"));
        QCOMPARE(dialog.promptField()->placeholderText(), QStringLiteral("Enter prompt."));
        QCOMPARE(dialog.avatar()->size(), QSize(64, 64));
        QVERIFY(dialog.windowFlags().testFlag(Qt::FramelessWindowHint));
        // The close control sits over the top right corner, the content 20
        // from every edge.
        const QRect close = dialog.closeButton()->geometry();
        QVERIFY(close.right() >= dialog.width() - 10 && close.top() <= 10);
        QCOMPARE(dialog.content()->geometry(), dialog.rect().adjusted(20, 20, -20, -20));
        // Centred over the page.
        QVERIFY((dialog.geometry().center() - _page->geometry().center()).manhattanLength() <= 2);
    }

    // The folder of this run's log is shown, by its name as the system
    // writes it, for the user to find the log (the program has no console
    // on Windows).
    void showsTheLogFolder()
    {
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // The log lies in the temporary folder, which the fake folders put
        // under the test's root.
        const QString folder =
            QDir::toNativeSeparators(QDir::cleanPath(QFileInfo(StandardFolders::instance().temporary()).absoluteFilePath()));
        QVERIFY(folder.startsWith(QDir::toNativeSeparators(_root.path())));
        QLabel *label = dialog.logFolderLabel();
        QVERIFY(label);
        QVERIFY(label->isVisible());
        QCOMPARE(label->text(), QStringLiteral("Log folder: ") + folder);
        QCOMPARE(accessibleName(label), QStringLiteral("Log folder"));
        QVERIFY(QFileInfo(folder).isDir());
    }

    // The prompt field is filled with the surface container colour of the
    // page's theme, and follows the page between light and dark while open.
    void promptFieldColors()
    {
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // Inside the outline, above the text: the fill.
        const auto fill = [&] {
            QPlainTextEdit *field = dialog.promptField();
            return field->grab().toImage().pixelColor(field->width() / 2, 3).name();
        };
        QCOMPARE(fill(), schemeFromSeed(mainSeedColor, Brightness::Light).surfaceContainer.name());
        _page->setPalette(paletteFromSeed(mainSeedColor, Brightness::Dark));
        QCOMPARE(fill(), schemeFromSeed(mainSeedColor, Brightness::Dark).surfaceContainer.name());
        QCOMPARE(dialog.palette().color(QPalette::Window).name(),
                 schemeFromSeed(mainSeedColor, Brightness::Dark).secondaryContainer.name());
        _page->setPalette(paletteFromSeed(mainSeedColor, Brightness::Light));
        QCOMPARE(fill(), schemeFromSeed(mainSeedColor, Brightness::Light).surfaceContainer.name());
    }

    // While the dialog is open the page takes no keys, even when its window
    // gets the keyboard (Alt+Tab, a click on its title bar): a letter types
    // nothing there, and Escape closes the dialog instead of reaching the
    // page's own Escape (which quits the program).
    void thePageTakesNoKeysWhileOpen()
    {
        PlatformHotKeyService hotkeys;
        int quits = 0;
        QVERIFY(runTask(hotkeys.registerHotKey(HotKey::make(Qt::Key_Escape, Qt::NoModifier, HotKeyScope::InApp),
                                               [&](const HotKey &) { ++quits; }))
                    .ok());
        auto *field = new QLineEdit(_page.get());
        field->show();
        field->setFocus();
        bool pageHadTheKeyboard = false;
        bool closedByEscape = false;
        QPointer<SettingsDialog> seen;
        const auto outcome = _ask(QStringLiteral("Keep me."), [&](SettingsDialog *dialog) {
            seen = dialog;
            QTRY_COMPARE(QGuiApplication::focusWindow(), dialog->windowHandle());
            QObject listening;
            // The keys arrive while the page's window has the keyboard,
            // before anything else runs.
            connect(qGuiApp, &QGuiApplication::focusWindowChanged, &listening, [&](QWindow *window) {
                if (window == _page->windowHandle() && !pageHadTheKeyboard && seen) {
                    pageHadTheKeyboard = true;
                    QTest::keyClick(window, Qt::Key_A);
                    QTest::keyClick(window, Qt::Key_Escape);
                    // (Closing may release the dialog at once.)
                    closedByEscape = !seen || !seen->isVisible();
                }
            });
            _page->activateWindow();
            QTRY_VERIFY(pageHadTheKeyboard);
            if (seen && seen->isVisible()) {
                seen->reject();
            }
        });
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QVERIFY(pageHadTheKeyboard);
        QCOMPARE(field->text(), QString());
        QCOMPARE(quits, 0);
        QVERIFY(closedByEscape);
        QVERIFY(!outcome.value->has_value());
        QTRY_VERIFY(!seen);

        // Once it is closed, the page has its keys again.
        _page->activateWindow();
        QTRY_COMPARE(QGuiApplication::focusWindow(), _page->windowHandle());
        field->setFocus();
        QTest::keyClick(_page->windowHandle(), Qt::Key_A);
        QCOMPARE(field->text(), QStringLiteral("a"));
        QTest::keyClick(_page->windowHandle(), Qt::Key_Escape);
        QCOMPARE(quits, 1);
    }

    // The name and the address are shown as written, whatever they hold.
    void identityShowsAsWritten_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("email");
        QTest::newRow("markup") << "<b>Ada</b> <i>Lovelace</i>" << "<u>ada</u>@example.com";
        QTest::newRow("a picture") << R"(<img src="no-such-picture.png">Ada)" << "ada@example.com";
        QTest::newRow("entities") << "Ada &amp; Co" << "a&lt;b@example.com";
    }

    void identityShowsAsWritten()
    {
        QFETCH(QString, name);
        QFETCH(QString, email);
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{name, email, QStringLiteral("google"), std::nullopt})).ok());
        SettingsDialog dialog(QStringLiteral("p"), appSettings, apiService, _countingSignIn(), _page.get());
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        // What a screen reader reads is what is drawn: markup it would
        // read as text.
        QCOMPARE(accessibleName(dialog.nameLabel()), name);
        QCOMPARE(accessibleName(dialog.emailLabel()), email);
    }
};

QTEST_MAIN(TestSettingsDialog)
#include "tst_settings_dialog.moc"
