// The backend client against devhost over real TLS: token handling, the
// retry after a refresh, the exact wire bodies, the answers' handling, the
// avatar download, certificate checking and overlapping calls.

#include "support/api_service_test_access.h"
#include "support/devhost_process.h"

#include "app/models/api_service.h"
#include "app/models/app_settings.h"
#include "app/models/avatar_service.h"
#include "app/models/environment.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "host/network/http_session.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"
#include "utils/log_notation.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QtTest>

using json = nlohmann::ordered_json;

namespace {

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

QString headerOf(const json &request, const char *name)
{
    for (const json &pair : request["headers"]) {
        if (QString::fromStdString(pair[0].get<std::string>()).compare(QLatin1String(name), Qt::CaseInsensitive) == 0) {
            return QString::fromStdString(pair[1].get<std::string>());
        }
    }
    return {};
}

QByteArray bodyOf(const json &request)
{
    return QByteArray::fromBase64(QByteArray::fromStdString(request["body"].get<std::string>()));
}

// Starts every task at once, then waits for all of them.
QCoro::Task<QList<std::optional<QString>>> predictConcurrently(int count)
{
    std::vector<QCoro::Task<std::optional<QString>>> tasks;
    for (int i = 0; i < count; ++i) {
        tasks.push_back(apiService.callPredict());
    }
    QList<std::optional<QString>> results;
    for (auto &task : tasks) {
        results.append(co_await std::move(task));
    }
    co_return results;
}

} // namespace

class TestApiServiceDevhost : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;
    FakeSecureStore *_secure = nullptr;
    FakePreferenceStore *_prefs = nullptr;
    LogTail _log;  // what the current test function logged

    QString _signIn()
    {
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        const auto outcome = runTask(ApiServiceTestAccess::saveTokens(idToken, refreshToken));
        if (!outcome.ok()) {
            qFatal("could not save the tokens");
        }
        return idToken;
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        _secure = Facility<SecureStore>::install<FakeSecureStore>();
        _prefs = Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));

        _devhost.startForProgram(_root.path() + QStringLiteral("/devhost-state"));
        QCOMPARE(HttpSession::instance().extraCaCertificates().size(), 1);
    }

    void init()
    {
        _devhost.reset();
        runTask(apiService.clearTokens());
        _secure->entries.clear();
        _secure->operations.clear();
        _prefs->values.clear();
        _log.mark();
    }

    void noTokensSendsNothing()
    {
        const auto outcome = runTask(apiService.callPredict());
        QCOMPARE(outcome.error.value_or(QString()), QStringLiteral("User tokens are missing from the session."));
        QCOMPARE(_devhost.requests().size(), 0u);
    }

    void tokensOnlyInPreferenceStoreAreMoved()
    {
        const auto [idToken, refreshToken] = _devhost.issueTokens();
        _prefs->values.insert(QStringLiteral("id_token"), idToken);
        _prefs->values.insert(QStringLiteral("refresh_token"), refreshToken);

        QVERIFY(runTask(apiService.ensureInitialized()).ok());
        QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), idToken);
        QCOMPARE(_secure->entries.value(QStringLiteral("refresh_token")), refreshToken);
        QVERIFY(!_prefs->values.contains(QStringLiteral("id_token")));
        QVERIFY(!_prefs->values.contains(QStringLiteral("refresh_token")));

        const auto outcome = runTask(apiService.callPredict());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(outcome.value->has_value());
        const json predicts = _devhost.requestsFor("/api/predict");
        QCOMPARE(predicts.size(), 1u);
        QCOMPARE(predicts[0]["status"].get<int>(), 200);
        QCOMPARE(QString::fromStdString(predicts[0]["authorization"].get<std::string>()), QStringLiteral("Bearer ") + idToken);
    }

    void secondAnswerIsReturnedAfterRefresh()
    {
        _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"prediction", "first"}}}});
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"prediction", "second"}}}});

        const auto outcome = runTask(apiService.callPredict());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.value->value_or(QString()), QStringLiteral("second"));

        QCOMPARE(_devhost.requestsFor("/api/predict").size(), 2u);  // never a third attempt
        QCOMPARE(_devhost.requestsFor("/api/token/refresh").size(), 1u);
        const QString log = _log.text();
        QVERIFY(log.contains(QStringLiteral("💡   _callServiceWithRetry (1st attempt): status code = 401\n")));
        QVERIFY(log.contains(QStringLiteral("💡 _tryRefreshToken: response.statusCode = 200\n")));
        QVERIFY(log.contains(QStringLiteral("💡   _callServiceWithRetry (2nd attempt): status code = 401\n")));
    }

    void refreshRequestCarriesOnlyTheFormField()
    {
        _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"error", "expired"}}}});
        const QString refreshToken = _secure->entries.value(QStringLiteral("refresh_token"));
        QVERIFY(runTask(apiService.callPredict()).ok());

        // The last request is the repeat; look at the refresh in the history.
        const json refreshes = _devhost.requestsFor("/api/token/refresh");
        QCOMPARE(refreshes.size(), 1u);
        QCOMPARE(refreshes[0]["authorization"].get<std::string>(), std::string());

        // Refresh once more directly to capture its exact wire body.
        _devhost.reset();
        QVERIFY(runTask(ApiServiceTestAccess::tryRefreshToken()).ok());
        const json request = _devhost.lastRequest(QStringLiteral("/api/token/refresh"));
        QCOMPARE(bodyOf(request), "refresh_token=" + QUrl::toPercentEncoding(refreshToken));
        QVERIFY(headerOf(request, "Content-Type").startsWith(QLatin1String("application/x-www-form-urlencoded")));
        QVERIFY(headerOf(request, "Authorization").isEmpty());
        QVERIFY(_log.text().contains(QStringLiteral("idToken: <redacted>, refreshToken: <redacted>")));
    }

    // A refresh that sends back the token in use and no refresh token
    // changes and writes nothing; the answer has no identity, so the
    // settings model's identity is cleared while the tokens stay.
    void refreshWithUnchangedTokenKeepsTokensAndClearsIdentity()
    {
        const QString idToken = _signIn();
        const QString refreshToken = _secure->entries.value(QStringLiteral("refresh_token"));
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Ann"), QStringLiteral("ann@example.com"),
                                                         QStringLiteral("google"), std::nullopt}))
                    .ok());
        _secure->operations.clear();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"error", "expired"}}}});
        _devhost.addRule({{"path", "/api/token/refresh"}, {"status", 200}, {"json", {{"idToken", idToken.toStdString()}}}});

        QSignalSpy changed(&appSettings, &AppSettings::changed);
        const auto outcome = runTask(apiService.callPredict());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(outcome.value->has_value());

        const json predicts = _devhost.requestsFor("/api/predict");
        QCOMPARE(predicts.size(), 2u);
        QCOMPARE(QString::fromStdString(predicts[1]["authorization"].get<std::string>()), QStringLiteral("Bearer ") + idToken);
        QVERIFY2(_secure->operations.isEmpty(), qPrintable(_secure->operations.join(QLatin1String(", "))));
        QCOMPARE(_secure->entries.value(QStringLiteral("id_token")), idToken);
        QCOMPARE(_secure->entries.value(QStringLiteral("refresh_token")), refreshToken);
        QVERIFY(apiService.hasTokens());
        QCOMPARE(changed.size(), 1);
        QVERIFY(!appSettings.email().has_value());
        QVERIFY(_log.text().contains(QStringLiteral("💡   obj = {idToken: <redacted>}\n")));
    }

    void refreshAnswered400ClearsTokens()
    {
        _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"error", "expired"}}}});
        _devhost.addRule({{"path", "/api/token/refresh"}, {"status", 400}, {"json", {{"error", "invalid_grant"}}}});

        const auto outcome = runTask(apiService.callPredict());
        QVERIFY(outcome.ok());
        QVERIFY2(!outcome.value->has_value(), qPrintable(_log.text()));
        QVERIFY(!apiService.hasTokens());
        QTRY_VERIFY(_secure->entries.isEmpty());
        QVERIFY(_log.text().contains(
            QStringLiteral("\u26A0\uFE0F   Token refresh failed. The user should be signed-out now.\n")));

        const auto next = runTask(apiService.callPredict());
        QCOMPARE(next.error.value_or(QString()), QStringLiteral("User tokens are missing from the session."));
        QCOMPARE(_devhost.requestsFor("/api/predict").size(), 1u);
    }

    void refreshConnectionFailureRepeatsWithOldToken()
    {
        const QString idToken = _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 401}, {"json", {{"error", "expired"}}}});
        _devhost.addRule({{"path", "/api/token/refresh"}, {"action", "close"}, {"times", 5}});

        const auto outcome = runTask(apiService.callPredict());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(outcome.value->has_value());
        const json predicts = _devhost.requestsFor("/api/predict");
        QCOMPARE(predicts.size(), 2u);
        for (const json &request : predicts) {
            QCOMPARE(QString::fromStdString(request["authorization"].get<std::string>()), QStringLiteral("Bearer ") + idToken);
        }
        QVERIFY(_log.text().contains(QStringLiteral("⛔ _tryRefreshToken had an unexpected error: ")));
        QVERIFY(apiService.hasTokens());
    }

    void otherStatusesReturnedUnchanged_data()
    {
        QTest::addColumn<int>("status");
        QTest::newRow("400") << 400;
        QTest::newRow("403") << 403;
        QTest::newRow("500") << 500;
        QTest::newRow("404") << 404;
    }

    void otherStatusesReturnedUnchanged()
    {
        QFETCH(int, status);
        _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", status}, {"body", "nope"}, {"contentType", "text/plain"}});
        const QString url = ApiService::serviceUrl(QStringLiteral("/api/predict"));
        const auto outcome = runTask(
            ApiServiceTestAccess::callServiceWithRetry([url] { return ApiServiceTestAccess::performGetRequest(url); }));
        QVERIFY(outcome.ok());
        QVERIFY(outcome.value->has_value());
        QCOMPARE((*outcome.value)->statusCode, status);
        QCOMPARE((*outcome.value)->body, QStringLiteral("nope"));
        QCOMPARE(_devhost.requestsFor("/api/token/refresh").size(), 0u);
    }

    void generateAndNameChatBodiesOnTheWire()
    {
        const QString idToken = _signIn();
        const QList<ChatMessagePtr> messages = {
            std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hi \"there\"\nnaïve ✓")),
            std::make_shared<ChatMessage>(QStringLiteral("thinking"), QStringLiteral("Thinking...")),
            std::make_shared<ChatMessage>(QStringLiteral("model"), QStringLiteral("Hello!")),
            std::make_shared<ChatMessage>(QStringLiteral("error"), QStringLiteral("ERROR: boom")),
            std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Again")),
        };
        const QByteArray list = "[{\"role\":\"user\",\"markdown\":\"Hi \\\"there\\\"\\nnaïve ✓\"},"
                                "{\"role\":\"model\",\"markdown\":\"Hello!\"},{\"role\":\"user\",\"markdown\":\"Again\"}]";

        auto reply = runTask(apiService.callGenerate(messages, true));
        QVERIFY2(reply.ok(), qPrintable(reply.error.value_or(QString())));
        QVERIFY(reply.value->value_or(QString()).contains(QStringLiteral("Again")));
        json request = _devhost.lastRequest();
        QCOMPARE(request["path"].get<std::string>(), std::string("/api/generate"));
        QCOMPARE(bodyOf(request), QByteArray("{\"messages\":") + list + ",\"useSearchTool\":true}");
        QCOMPARE(headerOf(request, "Content-Type"), QStringLiteral("application/json; charset=utf-8"));
        QCOMPARE(headerOf(request, "Accept"), QStringLiteral("application/json"));
        QCOMPARE(headerOf(request, "Authorization"), QStringLiteral("Bearer ") + idToken);

        auto title = runTask(apiService.callNameChat(messages));
        QVERIFY(title.ok());
        QCOMPARE(title.value->value_or(QString()), QStringLiteral("Hi \"there\" naïve ✓"));
        request = _devhost.lastRequest();
        QCOMPARE(request["path"].get<std::string>(), std::string("/api/namechat"));
        QCOMPARE(bodyOf(request), QByteArray("{\"messages\":") + list + "}");
    }

    void generateWithoutMessagesSendsNothing()
    {
        _signIn();
        const auto outcome = runTask(apiService.callGenerate(std::nullopt, false));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QCOMPARE(_devhost.requests().size(), 0u);
    }

    void chatAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("result");  // "<none>" for none
        QTest::addColumn<QString>("logLine");
        QTest::addColumn<QString>("error");

        QTest::newRow("markdown") << 200 << QByteArray("{\"markdown\":\"A title\"}") << "A title" << "" << "";
        QTest::newRow("error wins") << 200 << QByteArray("{\"error\":\"quota\",\"markdown\":\"x\"}") << "<none>"
                                    << "⛔ ERROR callNameChat: Server returned an error: quota\n" << "";
        QTest::newRow("null markdown") << 200 << QByteArray("{\"markdown\":null}") << "<none>" << "" << "";
        QTest::newRow("missing markdown") << 200 << QByteArray("{\"text\":\"x\",\"n\":[1,2.5,null]}") << "<none>"
                                          << "⛔ ERROR callNameChat: Response is missing the \"markdown\" field: {text: x, n: [1, 2.5, null]}\n"
                                          << "";
        QTest::newRow("500") << 500 << QByteArray("{\"error\":\"down\"}") << "<none>"
                             << "⛔ callNameChat: response.statusCode = 500; response.headers = {content-type: application/json; charset=utf-8, content-length: 16, connection: keep-alive}\n"
                             << "";
        QTest::newRow("not json") << 200 << QByteArray("<html>oops</html>") << "" << "" << "parse error";
        QTest::newRow("not an object") << 200 << QByteArray("[1,2]") << "" << "" << "Expected a JSON object";
        QTest::newRow("markdown of wrong type") << 200 << QByteArray("{\"markdown\":42}") << "" << "" << "\"markdown\"";
    }

    void chatAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, result);
        QFETCH(QString, logLine);
        QFETCH(QString, error);
        _signIn();
        _devhost.addRule({{"path", "/api/namechat"}, {"status", status}, {"body", body.toStdString()}});
        const QList<ChatMessagePtr> messages = {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hi"))};
        const auto outcome = runTask(apiService.callNameChat(messages));
        if (!error.isEmpty()) {
            QVERIFY(outcome.error);
            QVERIFY2(outcome.error->contains(error), qPrintable(*outcome.error));
            return;
        }
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.value->value_or(QStringLiteral("<none>")), result);
        const QString log = _log.text();
        if (!logLine.isEmpty()) {
            QVERIFY2(log.contains(logLine), qPrintable(log));
        } else {
            QVERIFY2(!log.contains(QStringLiteral("⛔")), qPrintable(log));
        }
    }

    void multipartBodyOnTheWire()
    {
        const QString idToken = _signIn();
        const QByteArray png = pngOf(320, 200);
        const QString prompt = QStringLiteral("Describe this screen: ✓ \"quoted\"");
        const auto outcome = runTask(apiService.callAnalyzeImage(prompt, png));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(outcome.value->value_or(QString()).contains(QStringLiteral("320x200")));

        const json request = _devhost.lastRequest();
        QCOMPARE(headerOf(request, "Authorization"), QStringLiteral("Bearer ") + idToken);
        const QString contentType = headerOf(request, "Content-Type");
        QVERIFY2(contentType.startsWith(QLatin1String("multipart/form-data; boundary=")), qPrintable(contentType));
        QByteArray boundary = contentType.mid(contentType.indexOf(QLatin1String("boundary=")) + 9).toLatin1();
        if (boundary.startsWith('"')) {
            boundary = boundary.mid(1, boundary.size() - 2);
        }
        const QByteArray body = bodyOf(request);
        const QByteArray delimiter = "--" + boundary;
        QVERIFY(body.startsWith(delimiter + "\r\n"));
        QVERIFY(body.endsWith("\r\n" + delimiter + "--\r\n"));
        QList<QByteArray> parts;
        qsizetype pos = delimiter.size() + 2;
        while (true) {
            const qsizetype next = body.indexOf("\r\n" + delimiter, pos);
            QVERIFY(next > 0);
            parts.append(body.mid(pos, next - pos));
            pos = next + 2 + delimiter.size();
            if (body.mid(pos, 2) == "--") {
                break;
            }
            pos += 2;
        }
        QCOMPARE(parts.size(), 2);
        auto split = [](const QByteArray &part) {
            const qsizetype end = part.indexOf("\r\n\r\n");
            QList<QByteArray> headers = part.left(end).split('\n');
            for (QByteArray &header : headers) {
                header = header.trimmed().toLower();
            }
            std::sort(headers.begin(), headers.end());
            return std::pair(headers, part.mid(end + 4));
        };
        const auto [promptHeaders, promptContent] = split(parts[0]);
        QCOMPARE(promptHeaders, QList<QByteArray>({"content-disposition: form-data; name=\"prompt\""}));
        QCOMPARE(promptContent, prompt.toUtf8());
        const auto [fileHeaders, fileContent] = split(parts[1]);
        QCOMPARE(fileHeaders, QList<QByteArray>({
                                  "content-disposition: form-data; name=\"image_data\"; filename=\"screenshot_from_bytes.png\"",
                                  "content-type: image/png"}));
        QVERIFY(fileContent == png);  // the picture's bytes, unchanged
    }

    void analyzeRepeatedAfterRefreshIsTimedOnce()
    {
        const QString oldToken = _signIn();
        _devhost.addRule({{"path", "/api/analyze"}, {"status", 401}, {"json", {{"error", "expired"}}}, {"delayMs", 150}});
        const auto outcome = runTask(apiService.callAnalyzeImage(QStringLiteral("What is this?"), pngOf(64, 48)));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QVERIFY(outcome.value->value_or(QString()).contains(QStringLiteral("64x48")));

        const json analyses = _devhost.requestsFor("/api/analyze");
        QCOMPARE(analyses.size(), 2u);
        QCOMPARE(analyses[1]["status"].get<int>(), 200);
        QCOMPARE(QString::fromStdString(analyses[0]["authorization"].get<std::string>()), QStringLiteral("Bearer ") + oldToken);
        QVERIFY(analyses[1]["authorization"] != analyses[0]["authorization"]);  // the new token

        const QString log = _log.text();
        static const QRegularExpression timing(QStringLiteral("💡 callAnalyzeImage took (\\d+\\.\\d+) seconds\n"));
        auto matches = timing.globalMatch(log);
        QVERIFY(matches.hasNext());
        const auto match = matches.next();
        QVERIFY(match.captured(1).toDouble() >= 0.15);  // covers the delayed first attempt too
        QVERIFY(!matches.hasNext());
    }

    void analyzeAnswers_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("logLine");

        QTest::newRow("500 with error only") << 500 << QByteArray("{\"error\":\"overloaded\"}")
                                             << "⛔ ERROR: analysis is missing from the return object: {error: overloaded}\n";
        QTest::newRow("null analysis") << 200 << QByteArray("{\"analysis\":null}")
                                       << "⛔ ERROR: analysis is missing from the return object: {analysis: null}\n";
    }

    void analyzeAnswers()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, logLine);
        _signIn();
        _devhost.addRule({{"path", "/api/analyze"}, {"status", status}, {"body", body.toStdString()}});
        const auto outcome = runTask(apiService.callAnalyzeImage(QStringLiteral("p"), pngOf(8, 8)));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QVERIFY(_log.text().contains(logLine));
    }

    void predictWithHtmlBodyFailsToDecode()
    {
        _signIn();
        _devhost.addRule({{"path", "/api/predict"}, {"status", 500},
                          {"body", "<html><body>Internal error</body></html>"}, {"contentType", "text/html"}});
        const auto outcome = runTask(apiService.callPredict());
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->contains(QLatin1String("parse error")), qPrintable(*outcome.error));
    }

    void badAnswersEndInErrors_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<int>("bodySize");  // > 0: the answer padded with blanks to this size
        QTest::addColumn<QString>("error");
        QTest::newRow("closed without answer") << "close" << 0 << "Failed to perform POST request: ";
        QTest::newRow("closed mid-answer") << "truncate" << 0 << "Failed to perform POST request: ";
        QTest::newRow("closed mid-way through a padded answer") << "truncate" << 100000 << "Failed to perform POST request: ";
    }

    void badAnswersEndInErrors()
    {
        QFETCH(QString, action);
        QFETCH(int, bodySize);
        QFETCH(QString, error);
        _signIn();
        json rule = {{"path", "/api/generate"}, {"status", 200}, {"action", action.toStdString()},
                     {"json", {{"markdown", std::string(4000, 'x')}}}, {"times", 5}};
        if (bodySize > 0) {
            rule["bodySize"] = bodySize;
        }
        _devhost.addRule(rule);
        const QList<ChatMessagePtr> messages = {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hi"))};
        const auto outcome = runTask(apiService.callGenerate(messages, false));
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->startsWith(error), qPrintable(*outcome.error));
        QVERIFY(_log.text().contains(QStringLiteral("⛔ ERROR in POST request: ")));
    }

    void hugeAndSlowAnswersAreRead()
    {
        // The answer is exactly as large as an answer may be.
        _signIn();
        const std::string big(ApiService::maxAnswerBytes - qstrlen(R"({"prediction":""})"), 'z');
        _devhost.addRule({{"path", "/api/predict"}, {"status", 200}, {"json", {{"prediction", big}}}, {"delayMs", 300}});
        const auto outcome = runTask(apiService.callPredict());
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QCOMPARE(outcome.value->value_or(QString()).size(), qsizetype(big.size()));
    }

    // An answer past the limit fails the call once it passes the limit,
    // whether it announced its length or not; the rest is never read.
    void oversizedAnswersFail_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("announceLength");
        QTest::addColumn<QString>("request");  // as the error and log lines name it

        QTest::newRow("GET, length announced") << "/api/predict" << true << "GET";
        QTest::newRow("GET, no length") << "/api/predict" << false << "GET";
        QTest::newRow("JSON POST, no length") << "/api/generate" << false << "POST";
        QTest::newRow("multipart POST, no length") << "/api/analyze" << false << "multipart streamed POST";
    }

    void oversizedAnswersFail()
    {
        QFETCH(QString, path);
        QFETCH(bool, announceLength);
        QFETCH(QString, request);
        _signIn();
        // A valid answer padded with blanks: read whole, it would succeed.
        _devhost.addRule({{"path", path.toStdString()}, {"status", 200},
                          {"json", {{"prediction", "yes"}, {"markdown", "yes"}, {"analysis", "yes"}}},
                          {"bodySize", 64 * 1024 * 1024}, {"announceLength", announceLength}});
        const QList<ChatMessagePtr> messages = {std::make_shared<ChatMessage>(QStringLiteral("user"), QStringLiteral("Hi"))};
        const auto outcome = runTask(path == QLatin1String("/api/predict")    ? apiService.callPredict()
                                     : path == QLatin1String("/api/generate") ? apiService.callGenerate(messages, false)
                                                                              : apiService.callAnalyzeImage(QStringLiteral("p"), pngOf(8, 8)));
        QCOMPARE(outcome.error.value_or(QString()),
                 QStringLiteral("Failed to perform %1 request: answer larger than 8 MiB").arg(request));
        QVERIFY(_log.text().contains(QStringLiteral("⛔ ERROR in %1 request: answer larger than 8 MiB\n").arg(request)));
    }

    void oversizedAvatarIsRefused()
    {
        _devhost.addRule({{"path", "/avatar/photo.png"}, {"status", 200}, {"contentType", "image/png"},
                          {"body", "PNG"}, {"bodySize", 64 * 1024 * 1024}, {"announceLength", false}});
        const QString file = QDir(_root.path() + QStringLiteral("/Documents")).filePath(QStringLiteral("user_avatar.png"));
        QFile::remove(file);
        const QString url = QStringLiteral("https://%1/avatar/photo.png").arg(_devhost.host());
        const auto outcome = runTask(avatarService.setLocalAvatarFromUrl(url));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QVERIFY(_log.text().contains(QStringLiteral("⛔ ERROR: Could not set the avatar: answer larger than 8 MiB\n")));
        QVERIFY(!_prefs->values.contains(QStringLiteral("avatar_local_path")));
        QVERIFY(!QFile::exists(file));
    }

    void longAnswersAreLoggedShortened()
    {
        _signIn();
        const int size = 100000;
        _devhost.addRule({{"path", "/api/token/userinfo"}, {"status", 200},
                          {"json", {{"name", "Ann"}, {"email", "ann@example.com"}, {"idProvider", "google"}}},
                          {"bodySize", size}});
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(ApiServiceTestAccess::callGetUserInfo()).ok());
        QTRY_COMPARE(changed.size(), 1);
        QCOMPARE(appSettings.email().value_or(QString()), QStringLiteral("ann@example.com"));
        const QStringList lines = _log.text().split(QLatin1Char('\n')).filter(QStringLiteral("  response.body = "));
        QCOMPARE(lines.size(), 1);
        QVERIFY2(lines[0].startsWith(QStringLiteral("💡   response.body = {\"name\":\"Ann\"")), qPrintable(lines[0].left(200)));
        QVERIFY2(lines[0].endsWith(QStringLiteral("... (%1 characters in all)").arg(size)), qPrintable(lines[0].right(200)));
        QVERIFY(lines[0].size() < 2 * logExcerptMaxChars);
    }

    void userInfoWithoutIdProviderClearsIdentity()
    {
        _signIn();
        QVERIFY(runTask(appSettings.setUserInfo(UserInfo{QStringLiteral("Ann"), QStringLiteral("ann@example.com"),
                                                         QStringLiteral("google"), std::nullopt}))
                    .ok());
        QVERIFY(appSettings.email().has_value());
        _devhost.addRule({{"path", "/api/token/userinfo"}, {"status", 200},
                          {"json", {{"name", "Ann"}, {"email", "ann@example.com"}}}});
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(ApiServiceTestAccess::callGetUserInfo()).ok());
        QTRY_COMPARE(changed.size(), 1);
        QVERIFY(!appSettings.email().has_value());
        QVERIFY(!appSettings.idProvider().has_value());
        QVERIFY(_prefs->values.contains(QStringLiteral("email")));
        QCOMPARE(_prefs->values.value(QStringLiteral("email")).toString(), QString());
        QVERIFY(_log.text().contains(QStringLiteral("💡   response.body = {\"name\":\"Ann\",\"email\":\"ann@example.com\"}\n")));
    }

    void userInfoDownloadsAvatarAnd404KeepsIt()
    {
        _signIn();
        QSignalSpy changed(&appSettings, &AppSettings::changed);
        QVERIFY(runTask(ApiServiceTestAccess::callGetUserInfo()).ok());
        QTRY_COMPARE(changed.size(), 1);
        const QString expected = QDir(_root.path() + QStringLiteral("/Documents")).filePath(QStringLiteral("user_avatar.png"));
        QCOMPARE(appSettings.email().value_or(QString()), QStringLiteral("dev.user@example.com"));
        QCOMPARE(appSettings.localAvatar().value_or(QString()), expected);
        QCOMPARE(_prefs->values.value(QStringLiteral("avatar_local_path")).toString(), expected);
        QFile file(expected);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray picture = file.readAll();
        QVERIFY(picture.startsWith("\x89PNG"));
        file.close();
        QCOMPARE(_devhost.requestsFor("/avatar/photo.png")[0]["authorization"].get<std::string>(), std::string());
        QVERIFY(_log.text().contains(QStringLiteral("💡 Avatar saved to: ") + expected + QLatin1Char('\n')));

        _devhost.addRule({{"path", "/avatar/photo.png"}, {"status", 404}, {"body", "gone"}});
        const QString url = QStringLiteral("https://%1/avatar/photo.png?sz=96").arg(_devhost.host());
        const auto outcome = runTask(avatarService.setLocalAvatarFromUrl(url));
        QVERIFY(outcome.ok());
        QVERIFY(!outcome.value->has_value());
        QVERIFY(_log.text().contains(QStringLiteral("⛔ ERROR: Could not set the avatar: Failed to download image: 404\n")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), picture);
        QCOMPARE(_prefs->values.value(QStringLiteral("avatar_local_path")).toString(), expected);
    }

    void untrustedCertificateIsRefused()
    {
        _signIn();
        QTemporaryDir otherState;
        DevhostProcess stranger;  // a CA of its own that the program does not trust
        stranger.start(otherState.path() + QStringLiteral("/state"));
        const QString url = QStringLiteral("https://127.0.0.1:%1/api/predict").arg(stranger.port());
        const auto outcome = runTask(ApiServiceTestAccess::performGetRequest(url));
        QVERIFY(outcome.error);
        QVERIFY2(outcome.error->startsWith(QLatin1String("Failed to perform GET request: ")), qPrintable(*outcome.error));
        const QString log = _log.text();
        QVERIFY2(log.contains(QStringLiteral("⛔ bad certificate: host=127.0.0.1, port=%1\n").arg(stranger.port())),
                 qPrintable(log));
        QVERIFY(!stranger.consoleOutput().contains("GET /api/predict"));  // nothing got through

        // A refresh that meets the untrusted host logs the handshake failure.
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), stranger.host()}});
        const auto refreshed = runTask(ApiServiceTestAccess::tryRefreshToken());
        Environment::instance().setEntriesForTesting({{QStringLiteral("VARNU_HOST"), _devhost.host()}});
        QVERIFY(refreshed.ok() && *refreshed.value);
        QVERIFY(_log.text().contains(QStringLiteral("⛔ _tryRefreshToken had HandshakeException: ")));
    }

    void hundredOverlappingCallsEachRefreshOnce()
    {
        _signIn();
        _devhost.control({{"expireIdTokens", true}});
        const auto outcome = runTask(predictConcurrently(100), std::chrono::seconds(120));
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QStringLiteral("timed out"))));
        QCOMPARE(outcome.value->size(), 100);
        for (const auto &prediction : *outcome.value) {
            QVERIFY(prediction.has_value());
        }
        const json predicts = _devhost.requestsFor("/api/predict");
        QCOMPARE(predicts.size(), 200u);
        int unauthorized = 0;
        for (const json &request : predicts) {
            unauthorized += request["status"].get<int>() == 401 ? 1 : 0;
        }
        QCOMPARE(unauthorized, 100);
        QCOMPARE(_devhost.requestsFor("/api/token/refresh").size(), 100u);
        QVERIFY(apiService.hasTokens());
    }

    void signInFlowTokenWorksWithCurl()
    {
        const QString curl = QStandardPaths::findExecutable(QStringLiteral("curl"));
        if (curl.isEmpty()) {
            QSKIP("curl is not installed");
        }
        QNetworkReply *approve = _devhost.get(QStringLiteral("/signin/approve?port=5555"));
        QCOMPARE(approve->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt(), 302);
        const QUrl location(QString::fromUtf8(approve->rawHeader("Location")));
        approve->deleteLater();
        QCOMPARE(location.host(), QStringLiteral("127.0.0.1"));
        QCOMPARE(location.port(), 5555);
        const QString token = QUrlQuery(location).queryItemValue(QStringLiteral("token"), QUrl::FullyDecoded);
        QVERIFY(!QUrlQuery(location).queryItemValue(QStringLiteral("refresh")).isEmpty());

        QProcess process;
        process.start(curl, {QStringLiteral("-sS"), QStringLiteral("--cacert"), _devhost.caPath(), QStringLiteral("-H"),
                             QStringLiteral("Authorization: Bearer ") + token,
                             QStringLiteral("https://127.0.0.1:%1/api/predict").arg(_devhost.port())});
        QVERIFY(process.waitForFinished(20000));
        QCOMPARE(process.exitCode(), 0);
        const json answer = json::parse(process.readAllStandardOutput().toStdString());
        QVERIFY(answer["prediction"].is_string());
    }

    // Runs last: nothing above may have written a token value anywhere.
    void noTokenValueInAnyLog()
    {
        const json tokens = _devhost.issuedTokens();
        QVERIFY(tokens.size() > 100);
        QFile log(alog.logPath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray appLog = log.readAll();
        const QByteArray devhostConsole = _devhost.consoleOutput();
        QVERIFY(devhostConsole.contains("GET /api/predict 200"));
        for (const json &token : tokens) {
            const QByteArray value = QByteArray::fromStdString(token.get<std::string>());
            QVERIFY2(!appLog.contains(value), "a token value is in the application log");
            QVERIFY2(!devhostConsole.contains(value), "a token value is in devhost's output");
        }
    }

    void cleanupTestCase() { _devhost.stop(); }
};

QTEST_MAIN(TestApiServiceDevhost)
#include "tst_api_service_devhost.moc"
