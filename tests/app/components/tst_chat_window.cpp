// The chat window's header: its four controls, their names for assistive
// technology, where they sit, their enabled states following the settings
// model, what each does, and the error dialog of the prediction when the
// service cannot be asked (outcomes with a service are in the integration
// tier).

#include "app/components/avatar_circle.h"
#include "app/components/chat_window.h"
#include "app/components/theme.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/environment.h"
#include "app/models/self_updater_controller.h"
#include "host/platform/browser_launcher.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// Refuses to open anything and remembers what it was asked to open.
class RefusingBrowser final : public BrowserLauncher
{
public:
    QList<QUrl> opened;
    bool openUrl(const QUrl &url) override
    {
        opened.append(url);
        return false;
    }
};

// What assistive technology reads: the accessible name.
QString accessibleName(QWidget *widget)
{
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(widget);
    return face ? face->text(QAccessible::Name) : QString();
}

QString infoLine(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Info) + QLatin1Char(' ') + text;
}

QString errorLine(const QString &text)
{
    return AppLogger::mark(AppLogger::Level::Error) + QLatin1Char(' ') + text;
}

QWidget *controlNamed(QWidget *root, const QString &name)
{
    for (QWidget *widget : root->findChildren<QWidget *>()) {
        if (widget->isVisible() && accessibleName(widget) == name) {
            return widget;
        }
    }
    return nullptr;
}

} // namespace

// Reaches the window's prediction call and its error dialog, which only
// its header buttons start in the program.
class ChatWindowTestAccess
{
public:
    static QCoro::Task<> callPredict(ChatWindow &window)
    {
        return window._callPredict(QPointer<QWidget>(window.header()));
    }
    static void showErrorDialog(ChatWindow &window, const QString &message) { window._showErrorDialog(message); }
    static const MagicEightBall &eightBall(const ChatWindow &window) { return window._eightBall; }
};

class TestChatWindow : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    SelfUpdaterController _updater;  // for the footer; no check is started
    ConversationFlow _flow{chatHistory, appSettings, apiService};
    ChatWindow *_window = nullptr;
    RefusingBrowser *_browser = nullptr;
    LogTail _log;
    int _overlayCalls = 0;
    int _settingsCalls = 0;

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

    QDialog *_openAlert() const
    {
        for (QDialog *dialog : _window->findChildren<QDialog *>(QStringLiteral("alertDialog"))) {
            if (dialog->isVisible()) {
                return dialog;
            }
        }
        return nullptr;
    }

private Q_SLOTS:
    void initTestCase()
    {
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        Facility<SecureStore>::install<FakeSecureStore>();
        QVERIFY(installTestFolders(_root.path()));
        QVERIFY(runTask(appSettings.ensureInitialized()).ok());
        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), QStringLiteral("127.0.0.1:9")}});
    }

    void init()
    {
        _browser = Facility<BrowserLauncher>::install<RefusingBrowser>();
        _overlayCalls = 0;
        _settingsCalls = 0;
        _window = new ChatWindow(
            appSettings, chatHistory, apiService, _flow, _updater, [this] { ++_overlayCalls; }, [this] { ++_settingsCalls; });
        _window->resize(800, 600);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        _log.mark();
    }

    void cleanup()
    {
        delete _window;
        _window = nullptr;
        _signIn(false);
    }

    void controlsByName_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<QString>("avatarName");
        QTest::addColumn<bool>("raisedEnabled");
        QTest::newRow("signed out") << false << "Sign in" << false;
        QTest::newRow("signed in") << true << "Account" << true;
    }

    void controlsByName()
    {
        QFETCH(bool, signedIn);
        QFETCH(QString, avatarName);
        QFETCH(bool, raisedEnabled);
        _signIn(signedIn);
        QWidget *settings = controlNamed(_window, QStringLiteral("Settings"));
        QWidget *overlay = controlNamed(_window, QStringLiteral("Enter overlay"));
        QWidget *predict = controlNamed(_window, QStringLiteral("Consult Magic 8 Ball"));
        QWidget *avatar = controlNamed(_window, avatarName);
        QVERIFY(settings && overlay && predict && avatar);
        QVERIFY(settings->isEnabled());
        QVERIFY(avatar->isEnabled());
        QCOMPARE(overlay->isEnabled(), raisedEnabled);
        QCOMPARE(predict->isEnabled(), raisedEnabled);
        // The raised buttons carry their labels as names.
        QCOMPARE(qobject_cast<QAbstractButton *>(overlay)->text(), QStringLiteral("Enter overlay"));
        QCOMPARE(qobject_cast<QAbstractButton *>(predict)->text(), QStringLiteral("Consult Magic 8 Ball"));
    }

    void enabledStatesFollowTheModelAtOnce()
    {
        auto *overlay = qobject_cast<QAbstractButton *>(controlNamed(_window, QStringLiteral("Enter overlay")));
        auto *predict = qobject_cast<QAbstractButton *>(controlNamed(_window, QStringLiteral("Consult Magic 8 Ball")));
        QVERIFY(overlay && predict);
        bool seenEnabled = false;
        // Checked inside the notification itself: no later rebuild needed.
        QMetaObject::Connection probe = connect(&appSettings, &AppSettings::changed, this,
                                                [&] { seenEnabled = overlay->isEnabled() && predict->isEnabled(); });
        _signIn(true);
        disconnect(probe);
        QVERIFY(seenEnabled);

        // Disabled buttons do nothing.
        _signIn(false);
        QVERIFY(!overlay->isEnabled());
        QTest::mouseClick(overlay, Qt::LeftButton);
        QTest::mouseClick(predict, Qt::LeftButton);
        QCOMPARE(_overlayCalls, 0);
        QVERIFY(!_log.lines().contains(infoLine(QStringLiteral("Making API call to 127.0.0.1:9..."))));

        _signIn(true);
        QTest::mouseClick(overlay, Qt::LeftButton);
        QCOMPARE(_overlayCalls, 1);
    }

    void headerLayout()
    {
        QWidget *header = _window->header();
        QCOMPARE(header->geometry().topLeft(), QPoint(0, 0));
        QCOMPARE(header->width(), _window->width());
        QList<QWidget *> controls;
        for (const char *name : {"Settings", "Enter overlay", "Consult Magic 8 Ball", "Sign in"}) {
            QWidget *control = controlNamed(_window, QString::fromLatin1(name));
            QVERIFY2(control, name);
            controls << control;
        }
        // First at the left edge and last at the right edge, inside the
        // bar's margins; the others in order, at least 12 apart.
        QCOMPARE(controls.first()->x(), 16);
        QCOMPARE(controls.last()->geometry().right() + 1, header->width() - 16);
        for (qsizetype i = 1; i < controls.size(); ++i) {
            QVERIFY(controls[i]->x() - (controls[i - 1]->geometry().right() + 1) >= 12);
        }
        int tallest = 0;
        for (QWidget *control : controls) {
            tallest = std::max(tallest, control->height());
            QVERIFY(control->y() >= 8);
        }
        QCOMPARE(header->height(), tallest + 16);
        QCOMPARE(controls.last()->size(), QSize(40, 40));

        // The bar in the theme's primary-container colour.
        const QColor expected = schemeFromSeed(mainSeedColor, systemBrightness()).primaryContainer;
        const QImage picture = header->grab().toImage();
        QCOMPARE(picture.pixelColor(4, 4).rgb(), expected.rgb());
    }

    void settingsAndAvatarActions()
    {
        QTest::mouseClick(controlNamed(_window, QStringLiteral("Settings")), Qt::LeftButton);
        QCOMPARE(_settingsCalls, 1);

        // Signed out, the avatar starts the browser sign-in.
        QTest::mouseClick(controlNamed(_window, QStringLiteral("Sign in")), Qt::LeftButton);
        QTRY_COMPARE(_browser->opened.size(), 1);
        QVERIFY(_browser->opened.first().toString().startsWith(QStringLiteral("https://127.0.0.1:9?mode=signin&port=")));
        QCOMPARE(_settingsCalls, 1);

        // Signed in, it opens the settings instead.
        _signIn(true);
        QTest::mouseClick(controlNamed(_window, QStringLiteral("Account")), Qt::LeftButton);
        QCOMPARE(_settingsCalls, 2);
        QCOMPARE(_browser->opened.size(), 1);
    }

    void predictWithoutTokensShowsNetworkError()
    {
        _signIn(true);
        QVERIFY(!apiService.hasTokens());
        QTest::mouseClick(controlNamed(_window, QStringLiteral("Consult Magic 8 Ball")), Qt::LeftButton);
        QTRY_VERIFY(_openAlert());
        QDialog *alert = _openAlert();
        QCOMPARE(alert->findChild<QLabel *>(QStringLiteral("alertTitle"))->text(), QStringLiteral("Error"));
        QCOMPARE(alert->findChild<QLabel *>(QStringLiteral("alertMessage"))->text(),
                 QStringLiteral("Network error. Please check your connection."));
        const QStringList lines = _log.lines();
        const qsizetype asked = lines.indexOf(infoLine(QStringLiteral("Making API call to 127.0.0.1:9...")));
        QVERIFY(asked >= 0);
        QCOMPARE(lines.value(asked + 1),
                 errorLine(QStringLiteral("Error calling API: User tokens are missing from the session.")));
        QVERIFY(_window->currentNotice().isEmpty());

        // "OK" closes it.
        auto *ok = alert->findChild<QAbstractButton *>(QStringLiteral("okButton"));
        QCOMPARE(ok->text(), QStringLiteral("OK"));
        QTest::mouseClick(ok, Qt::LeftButton);
        QTRY_VERIFY(!_openAlert());
    }

    void predictionNoticeLastsTwoSecondsByDefault()
    {
        QCOMPARE(ChatWindowTestAccess::eightBall(*_window).durations().notice, std::chrono::milliseconds(2000));
    }

    void alertClosesOnClickOutside()
    {
        ChatWindowTestAccess::showErrorDialog(*_window, QStringLiteral("Session expired. Please sign in again."));
        QDialog *alert = _openAlert();
        QVERIFY(alert);
        QCOMPARE(alert->findChild<QLabel *>(QStringLiteral("alertMessage"))->text(),
                 QStringLiteral("Session expired. Please sign in again."));
        // Through the window, as the platform delivers a real click.
        QTest::mouseClick(_window->windowHandle(), Qt::LeftButton, Qt::NoModifier, QPoint(5, _window->height() - 5));
        QTRY_VERIFY(!_openAlert());
    }

    void nothingShownWhenThePageIsGone()
    {
        _window->hide();
        ChatWindowTestAccess::showErrorDialog(*_window, QStringLiteral("Session expired. Please sign in again."));
        QVERIFY(!_openAlert());

        _log.mark();
        QVERIFY(runTask(ChatWindowTestAccess::callPredict(*_window)).ok());
        QCOMPARE(_log.lines(), QStringList());
    }
};

QTEST_MAIN(TestChatWindow)
#include "tst_chat_window.moc"
