// The chat window's "Consult Magic 8 Ball" against devhost over real TLS:
// the answer as a notice for the notice's time (several one after
// another), the two error dialogs and their log lines, and an answer that
// arrives after the page is gone.

#include "support/api_service_test_access.h"
#include "support/devhost_process.h"

#include "app/components/chat_window.h"
#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_history.h"
#include "app/models/conversation_flow.h"
#include "app/models/environment.h"
#include "app/models/self_updater_controller.h"
#include "host/network/http_session.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/posted_events.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QAbstractButton>
#include <QAccessible>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QTemporaryDir>
#include <QtTest>

#include <algorithm>

using json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Reaches the window's eight ball, to shorten the time of its notices.
class ChatWindowTestAccess
{
public:
    static MagicEightBall &eightBall(ChatWindow &window) { return window._eightBall; }
};

namespace {

// Each notice the eight ball turned to ("" for none) and when, in
// milliseconds of one clock.
class NoticeTimes : public QObject
{
public:
    explicit NoticeTimes(MagicEightBall &ball)
    {
        _clock.start();
        connect(&ball, &MagicEightBall::noticeChanged, this, [this, &ball] {
            notices.append(ball.currentNotice().value_or(QString()));
            at.append(_clock.elapsed());
        });
    }
    qint64 now() const { return _clock.elapsed(); }

    QStringList notices;
    QList<qint64> at;

private:
    QElapsedTimer _clock;
};

} // namespace

class TestChatWindowDevhost : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    SelfUpdaterController _updater;  // for the footer; no check is started
    ConversationFlow _flow{chatHistory, appSettings, apiService};
    QPointer<ChatWindow> _window;
    LogTail _log;

    static QString _info(const QString &text) { return AppLogger::mark(AppLogger::Level::Info) + u' ' + text; }

    void _predictAnswers(const json &rule) { _devhost.addRule(rule); }

    void _press()
    {
        auto *button = _window->findChild<QAbstractButton *>(QStringLiteral("predictButton"));
        QVERIFY(button && button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
    }

    QString _alertMessage() const
    {
        for (QDialog *dialog : _window->findChildren<QDialog *>(QStringLiteral("alertDialog"))) {
            if (dialog->isVisible()) {
                return dialog->findChild<QLabel *>(QStringLiteral("alertMessage"))->text();
            }
        }
        return {};
    }

private Q_SLOTS:
    void initTestCase()
    {
        Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));
        _devhost.start(_root.path() + QStringLiteral("/devhost-state"));
        qputenv(HttpSession::extraCaVariable, _devhost.caPath().toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _devhost.host()}});
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken)).ok());
        UserInfo user{QStringLiteral("Ann Lee"), QStringLiteral("ann@example.com"), QStringLiteral("devhost"),
                      std::nullopt};
        QVERIFY(runTask(appSettings.setUserInfo(user)).ok());
    }

    void init()
    {
        _devhost.reset();
        _window = new ChatWindow(appSettings, chatHistory, apiService, _flow, _updater, {}, {});
        _window->resize(800, 600);
        _window->show();
        QVERIFY(QTest::qWaitForWindowExposed(_window));
        _log.mark();
    }

    void cleanup() { delete _window; }

    void predictionIsShownForItsTime()
    {
        MagicEightBall &ball = ChatWindowTestAccess::eightBall(*_window);
        ball.setDurations({300ms});
        NoticeTimes times(ball);
        _predictAnswers({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", "Signs point to yes."}}}});
        _press();
        QTRY_COMPARE(_window->currentNotice(), QStringLiteral("Signs point to yes."));
        QCOMPARE(_log.lines().mid(0, 2),
                 QStringList({_info(QStringLiteral("Making API call to ") + _devhost.host() + QStringLiteral("...")),
                              _info(QStringLiteral("_callServiceWithRetry"))}));
        QVERIFY(_log.lines().contains(_info(QStringLiteral("_callPredict: Signs point to yes."))));

        // Readable by assistive technology while it is shown.
        auto *notice = _window->findChild<QLabel *>(QStringLiteral("notice"));
        QAccessibleInterface *face = QAccessible::queryAccessibleInterface(notice);
        QCOMPARE(face->text(QAccessible::Name), QStringLiteral("Signs point to yes."));
        QVERIFY(!face->state().invisible);

        QTRY_VERIFY(_window->currentNotice().isEmpty());
        QCOMPARE(times.notices, (QStringList{QStringLiteral("Signs point to yes."), QString()}));
        // A coarse timer may fire up to 5 % early.
        const qint64 shown = times.at[1] - times.at[0];
        QVERIFY2(shown >= 285, qPrintable(QString::number(shown)));
        QVERIFY(_alertMessage().isEmpty());
    }

    void noticesQueueOneAfterAnother()
    {
        MagicEightBall &ball = ChatWindowTestAccess::eightBall(*_window);
        // Long enough for the second answer to arrive while the first shows.
        ball.setDurations({60s});
        NoticeTimes times(ball);
        _predictAnswers({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", "first"}}}});
        _predictAnswers({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", "second"}}}});
        _press();
        _press();
        QTRY_COMPARE(_window->currentNotice(), QStringLiteral("first"));
        QTRY_COMPARE(_window->waitingNotices(), 1);

        // The first notice is timed anew from here.
        const qint64 shortened = times.now();
        ball.setDurations({300ms});
        QTRY_COMPARE(_window->currentNotice(), QStringLiteral("second"));
        QCOMPARE(_window->waitingNotices(), 0);
        QTRY_VERIFY(_window->currentNotice().isEmpty());
        QCOMPARE(times.notices, (QStringList{QStringLiteral("first"), QStringLiteral("second"), QString()}));
        // Each waits out its time, the second from the end of the first.
        QVERIFY2(times.at[1] - shortened >= 285, qPrintable(QString::number(times.at[1] - shortened)));
        QVERIFY2(times.at[2] - times.at[1] >= 285, qPrintable(QString::number(times.at[2] - times.at[1])));
    }

    void outcomes_data()
    {
        QTest::addColumn<QByteArray>("rule");
        QTest::addColumn<QString>("dialog");
        QTest::addColumn<QString>("logged");
        QTest::newRow("no prediction") << QByteArray(R"({"path":"/api/predict","status":200,"json":{"other":1}})")
                                       << "Session expired. Please sign in again." << "💡 _callPredict: null";
        QTest::newRow("refresh refused")
            << QByteArray(R"({"path":"/api/predict","status":401,"json":{}})")
            << "Session expired. Please sign in again." << "💡 _callPredict: null";
        QTest::newRow("not JSON")
            << QByteArray(R"({"path":"/api/predict","status":500,"body":"<html>down</html>","contentType":"text/html"})")
            << "Network error. Please check your connection." << "⛔ Error calling API: ";
        QTest::newRow("connection closed") << QByteArray(R"({"path":"/api/predict","action":"close","times":-1})")
                                           << "Network error. Please check your connection."
                                           << "⛔ Error calling API: Failed to perform GET request: ";
    }

    void outcomes()
    {
        QFETCH(QByteArray, rule);
        QFETCH(QString, dialog);
        QFETCH(QString, logged);
        if (QByteArray(QTest::currentDataTag()) == "refresh refused") {
            _devhost.control({{"expireRefreshTokens", true}});
        }
        _predictAnswers(json::parse(rule.toStdString()));
        _press();
        QTRY_COMPARE(_alertMessage(), dialog);
        const QStringList lines = _log.lines();
        QVERIFY2(std::any_of(lines.begin(), lines.end(), [&](const QString &line) { return line.startsWith(logged); }),
                 qPrintable(lines.join(u'\n')));
        QVERIFY(_window->currentNotice().isEmpty());
        if (QByteArray(QTest::currentDataTag()) == "refresh refused") {
            // The refused refresh cleared the tokens: sign in again for the
            // cases after this one.
            const auto [idToken, refreshToken] = _devhost.issueTokens();
            QVERIFY(runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken)).ok());
        }
    }

    void answerAfterThePageIsGoneShowsNothing()
    {
        _predictAnswers({{"path", "/api/predict"}, {"status", 200}, {"delayMs", 800}, {"json", {{"prediction", "late"}}}});
        _press();
        // The page goes, as when the overlay replaces it.
        delete _window;
        QTRY_VERIFY_WITH_TIMEOUT(_log.lines().contains(_info(QStringLiteral("_callPredict: late"))), 5000);
        QVERIFY(postedEventsHandled());
        for (QWidget *top : QApplication::topLevelWidgets()) {
            QVERIFY(!(top->isVisible() && top->objectName() == QLatin1String("alertDialog")));
        }
    }
};

QTEST_MAIN(TestChatWindowDevhost)
#include "tst_chat_window_devhost.moc"
