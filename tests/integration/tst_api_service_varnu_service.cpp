// The program's backend client against varnu-service over real TLS, with
// the stand-in model server behind it: sign-in through the service's pages
// as a browser goes through them (the first account created on the page,
// the consent, the redirect to the program's loopback listener), the AI
// calls and what the model received, the identity and its picture, the
// refresh with rotation and a refused reuse, a forged token, the body cap,
// a failing and a missing model server, and no secret in the service's log.

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/chat_message.h"
#include "app/models/environment.h"
#include "host/network/http_session.h"
#include "host/platform/browser_launcher.h"
#include "support/api_service_test_access.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/log_tail.h"
#include "support/recording_window_operations.h"
#include "support/service_browser.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include "stand_in_model.h"

#include <QBuffer>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrlQuery>
#include <QtTest>

#include <memory>

#ifdef Q_OS_LINUX
#include <csignal>
#include <sys/prctl.h>
#endif

using json = nlohmann::ordered_json;
using varnu::testing::StandInModel;

namespace {

const QString kEmail = QStringLiteral("grace@example.org");
const QString kPassword = QStringLiteral("a long password");

QByteArray pngOf(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

} // namespace

class TestApiServiceVarnuService : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    std::unique_ptr<StandInModel> _model;
    QProcess _service;
    QByteArray _serviceOutput;
    quint16 _port = 0;
    FakeSecureStore *_secure = nullptr;
    RecordingBrowser *_browser = nullptr;
    RecordingWindowOperations _window;
    ServiceBrowser _web;
    LogTail _log;
    QStringList _secrets;  // every token seen, and the password

    QUrl _url(const QString &pathAndQuery) const
    {
        return QUrl(QStringLiteral("https://127.0.0.1:%1%2").arg(_port).arg(pathAndQuery));
    }

    QByteArray _output()
    {
        _serviceOutput += _service.readAllStandardOutput();
        _serviceOutput += _service.readAllStandardError();
        return _serviceOutput;
    }

    QString _token(const char *key) const { return _secure->entries.value(QString::fromLatin1(key)); }

    // The program's sign-in from start to end: it opens the page, the
    // "browser" fills in the form (creating the account when the service
    // has none), confirms, and follows the redirect to the program.
    bool _signInThroughTheBrowser(bool expectCreation)
    {
        _browser->opened.clear();
        QCoro::Task<> signIn = apiService.startSignIn();
        if (_browser->opened.size() != 1) {
            qWarning("the program opened no page");
            return false;
        }
        const QUrl start = _browser->opened.first();
        if (start.toString() != _url(QString()).toString() + QStringLiteral("?mode=signin&port=") +
                                    QUrlQuery(start).queryItemValue(QStringLiteral("port"))) {
            qWarning("unexpected sign-in address %s", qPrintable(start.toString()));
            return false;
        }
        const ServiceBrowser::SignIn seen =
            _web.signIn(start, _url(QString()).toString(), kEmail, kPassword, QStringLiteral("Grace Hopper"));
        const QString &port = seen.port;
        if (seen.form.status != 200 || seen.creation != expectCreation
            || !seen.form.body.contains("autocomplete=\"username\"")) {
            qWarning("unexpected sign-in page %d: %s", seen.form.status, seen.form.body.constData());
            return false;
        }
        if (!seen.consent.body.contains(("V\u0101rnu on this computer, at 127.0.0.1:" + port).toUtf8())) {
            qWarning("no consent page: %s", seen.consent.body.constData());
            return false;
        }
        if (seen.redirect.status != 303
            || !seen.redirect.location.startsWith("http://127.0.0.1:" + port.toUtf8() + "/?token=")) {
            qWarning("no redirect to the program: %d %s", seen.redirect.status, seen.redirect.location.constData());
            return false;
        }
        if (seen.back.status != 200 || !seen.back.body.contains("Login successful")) {
            qWarning("the program's listener answered %d", seen.back.status);
            return false;
        }
        const auto outcome = runTask(std::move(signIn));
        if (!outcome.ok()) {
            qWarning("sign-in failed: %s", qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
            return false;
        }
        _secrets << _token("id_token") << _token("refresh_token");
        return true;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        _browser = Facility<BrowserLauncher>::install<RecordingBrowser>();
        QVERIFY(installTestFolders(_root.path()));
        apiService.useWindow(&_window);

        _model = std::make_unique<StandInModel>(StandInModel::Options{});
        _model->start();

        const QString state = _root.path() + QStringLiteral("/service-state");
#ifdef Q_OS_LINUX
        _service.setChildProcessModifier([] { ::prctl(PR_SET_PDEATHSIG, SIGTERM); });
#endif
        _service.start(QStringLiteral(VARNU_BINARY_DIR "/service/varnu-service"),
                       {QStringLiteral("serve"), QStringLiteral("--state"), state, QStringLiteral("--listen"),
                        QStringLiteral("127.0.0.1:0"), QStringLiteral("--model-url"), QString::fromStdString(_model->baseUrl()),
                        QStringLiteral("--model"), QStringLiteral("chat-model"), QStringLiteral("--vision-model"),
                        QStringLiteral("vision-model"), QStringLiteral("--refresh-reuse-grace"), QStringLiteral("0")});
        QVERIFY2(_service.waitForStarted(10000), qPrintable(_service.errorString()));
        static const QRegularExpression listening(QStringLiteral("varnu-service listening on https://127\\.0\\.0\\.1:(\\d+)\n"));
        QDeadlineTimer deadline(30000);
        while (!deadline.hasExpired() && _service.state() == QProcess::Running) {
            const auto match = listening.match(QString::fromUtf8(_output()));
            if (match.hasMatch()) {
                _port = match.captured(1).toUShort();
                break;
            }
            _service.waitForReadyRead(100);
        }
        QVERIFY2(_port != 0, _output().constData());

        const QString ca = state + QStringLiteral("/ca.pem");
        qputenv(HttpSession::extraCaVariable, ca.toUtf8());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), QStringLiteral("127.0.0.1:%1").arg(_port)}});
        _web.trust(ca);
        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        _secrets << kPassword;
    }

    void cleanupTestCase()
    {
        _service.terminate();
        _service.waitForFinished(10000);
    }

    void init()
    {
        _model->setBehaviour({});
        _model->clearReceived();
        _log.mark();
    }

    void signsInThroughTheServicesPages()
    {
        QVERIFY(_signInThroughTheBrowser(true));
        QVERIFY(!_token("id_token").isEmpty());
        QVERIFY(!_token("refresh_token").isEmpty());
        QCOMPARE(appSettings.email().value_or(QString()), kEmail);
        QCOMPARE(appSettings.name().value_or(QString()), QStringLiteral("Grace Hopper"));
        QCOMPARE(appSettings.idProvider().value_or(QString()), QStringLiteral("password"));

        // The identity's picture comes from the service.
        static const QRegularExpression avatar(QStringLiteral("\"avatarUrl\":\"(https://127\\.0\\.0\\.1:\\d+/avatar/[^\"]+\\.png)\""));
        const auto match = avatar.match(_log.text());
        QVERIFY2(match.hasMatch(), qPrintable(_log.text()));
        const Page picture = _web.get(QUrl(match.captured(1)));
        QCOMPARE(picture.status, 200);
        QCOMPARE(QImage::fromData(picture.body, "PNG").size(), QSize(96, 96));

        // A second sign-in uses the password form: the account exists.
        QVERIFY(_signInThroughTheBrowser(false));
    }

    void generatesWithTheModel()
    {
        QList<ChatMessagePtr> messages{std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Hi *there*")),
                                       std::make_shared<ChatMessage>(MessageRole::model, QStringLiteral("Hello!")),
                                       std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("What is `Riga`?")),
                                       std::make_shared<ChatMessage>(MessageRole::thinking, QStringLiteral("Thinking..."))};
        const auto outcome = runTask(apiService.callGenerate(messages, false));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.value->value_or(QString()), QStringLiteral("Stand-in answer to: What is `Riga`?"));

        const auto received = _model->received();
        QCOMPARE(received.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(received[0].path), QStringLiteral("/v1/chat/completions"));
        const json &body = received[0].body;
        QCOMPARE(QString::fromStdString(body["model"].get<std::string>()), QStringLiteral("chat-model"));
        const json &sent = body["messages"];
        QCOMPARE(sent.size(), std::size_t(4));
        QCOMPARE(QString::fromStdString(sent[0]["role"].get<std::string>()), QStringLiteral("system"));
        const json expected = json::array({json{{"role", "user"}, {"content", "Hi *there*"}},
                                           json{{"role", "assistant"}, {"content", "Hello!"}},
                                           json{{"role", "user"}, {"content", "What is `Riga`?"}}});
        QCOMPARE(QByteArray::fromStdString(json::array({sent[1], sent[2], sent[3]}).dump()),
                 QByteArray::fromStdString(expected.dump()));
    }

    void namesPredictsAndAnalyzes()
    {
        _model->setBehaviour({0, 0, "\"Trip to Riga.\""});
        const auto title = runTask(apiService.callNameChat(
            QList<ChatMessagePtr>{std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Plan a trip to Riga"))}));
        QVERIFY(title.ok());
        QCOMPARE(title.value->value_or(QString()), QStringLiteral("Trip to Riga"));

        _model->setBehaviour({0, 0, "Signs point to yes.\nAnd more."});
        const auto prediction = runTask(apiService.callPredict());
        QVERIFY(prediction.ok());
        QCOMPARE(prediction.value->value_or(QString()), QStringLiteral("Signs point to yes."));

        _model->setBehaviour({});
        _model->clearReceived();
        const QByteArray png = pngOf(64, 48);
        const auto analysis = runTask(apiService.callAnalyzeImage(QStringLiteral("Describe the screen."), png));
        QVERIFY2(analysis.ok(), qPrintable(analysis.error.value_or(QString())));
        QCOMPARE(analysis.value->value_or(QString()),
                 QStringLiteral("Stand-in answer to: Describe the screen. (with an image of %1 bytes, image/png, 64x48 pixels)")
                     .arg(png.size()));
        const auto received = _model->received();
        QCOMPARE(received.size(), std::size_t(1));
        QCOMPARE(QString::fromStdString(received[0].body["model"].get<std::string>()), QStringLiteral("vision-model"));
        const json &parts = received[0].body["messages"][0]["content"];
        QCOMPARE(QString::fromStdString(parts[1]["image_url"]["url"].get<std::string>()),
                 QStringLiteral("data:image/png;base64,") + QString::fromLatin1(png.toBase64()));
    }

    void refreshRotatesAndRefusesAReuse()
    {
        const QString used = _token("refresh_token");
        const QString idToken = _token("id_token");
        QVERIFY(runTask(ApiServiceTestAccess::tryRefreshToken()).ok());
        const QString next = _token("refresh_token");
        QVERIFY(next != used);
        QVERIFY(_token("id_token") != idToken);
        _secrets << _token("id_token") << next;
        QCOMPARE(appSettings.email().value_or(QString()), kEmail);  // the refresh answer carries the identity

        const Page reused = _web.post(_url(QStringLiteral("/api/token/refresh")), "refresh_token=" + QUrl::toPercentEncoding(used));
        QCOMPARE(reused.status, 400);
        // The reuse revoked the whole sign-in: its newest token too.
        const Page successor = _web.post(_url(QStringLiteral("/api/token/refresh")), "refresh_token=" + QUrl::toPercentEncoding(next));
        QCOMPARE(successor.status, 400);
        QVERIFY(_output().contains("that sign-in is revoked"));

        QVERIFY(_signInThroughTheBrowser(false));
    }

    void aForgedTokenIsRefusedAndRefreshed()
    {
        QString forged = _token("id_token");
        forged[forged.size() - 2] = forged[forged.size() - 2] == QLatin1Char('A') ? QLatin1Char('B') : QLatin1Char('A');
        const Page refused = _web.post(_url(QStringLiteral("/api/generate")), "{\"messages\":[]}", "application/json",
                                       "Bearer " + forged.toUtf8());
        QCOMPARE(refused.status, 401);
        QCOMPARE(_web.get(_url(QStringLiteral("/api/predict"))).status, 401);

        // The program meets the 401, refreshes and repeats.
        QVERIFY(runTask(ApiServiceTestAccess::saveTokens(forged, _token("refresh_token"))).ok());
        const auto outcome = runTask(apiService.callPredict());
        QVERIFY(outcome.ok());
        QVERIFY(outcome.value->has_value());
        const QString log = _log.text();
        QVERIFY(log.contains(QStringLiteral("_callServiceWithRetry (1st attempt): status code = 401")));
        QVERIFY(log.contains(QStringLiteral("_callServiceWithRetry (2nd attempt): status code = 200")));
        _secrets << _token("id_token") << _token("refresh_token");
    }

    void refusesOversizedAndMalformedBodies()
    {
        const QByteArray bearer = "Bearer " + _token("id_token").toUtf8();
        const QByteArray huge = "{\"messages\":[{\"role\":\"user\",\"markdown\":\"" + QByteArray(9 << 20, 'x') + "\"}]}";
        QCOMPARE(_web.post(_url(QStringLiteral("/api/generate")), huge, "application/json", bearer).status, 413);
        const Page malformed = _web.post(_url(QStringLiteral("/api/generate")), "{\"messages\":", "application/json", bearer);
        QCOMPARE(malformed.status, 400);
        QVERIFY(malformed.body.contains("The body is not JSON"));
        QVERIFY(_model->received().empty());
    }

    void aFailingModelGivesTheErrorAnswer()
    {
        _model->setBehaviour({0, 503, {}});
        QList<ChatMessagePtr> messages{std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Still there?"))};
        const auto outcome = runTask(apiService.callGenerate(messages, false));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QVERIFY2(_log.text().contains(QStringLiteral("ERROR callGenerate: Server returned an error: The model server at "
                                                     "http://127.0.0.1:%1 answered 503: The stand-in model fails on purpose")
                                          .arg(_model->port())),
                 qPrintable(_log.text()));
    }

    void aModelServerThatIsDownGivesTheErrorAnswer()
    {
        const unsigned short port = _model->port();
        _model->stop();
        QList<ChatMessagePtr> messages{std::make_shared<ChatMessage>(MessageRole::user, QStringLiteral("Anyone?"))};
        const auto outcome = runTask(apiService.callGenerate(messages, false));
        QVERIFY2(outcome.ok(), _output().right(700).constData());
        QVERIFY(!outcome.value->has_value());
        QVERIFY2(_log.text().contains(QStringLiteral("ERROR callGenerate: Server returned an error: The model server at "
                                                     "http://127.0.0.1:%1 could not be reached")
                                          .arg(port)),
                 qPrintable(_log.text()));
    }

    // Last: everything the service printed in this run.
    void noSecretReachedTheServicesLog()
    {
        const QByteArray output = _output();
        QVERIFY(output.contains("POST /api/generate 200"));
        QVERIFY(_secrets.size() > 4);
        for (const QString &secret : std::as_const(_secrets)) {
            QVERIFY(!secret.isEmpty());
            QVERIFY2(!output.contains(secret.toUtf8()), qPrintable(secret.left(8)));
        }
    }
};

QTEST_GUILESS_MAIN(TestApiServiceVarnuService)
#include "tst_api_service_varnu_service.moc"
