// The shared HTTP session's inactivity time-out against devhost's delay
// rule: a request whose answer does not come in time ends with an error that
// names the time-out, for every kind of request the program sends; an
// answer that comes in time is read as usual, and so is one that keeps
// coming slowly for longer than the time-out.

#include "support/api_service_test_access.h"
#include "support/devhost_process.h"

#include "app/models/api_service.h"
#include "app/models/environment.h"
#include "host/network/http_download.h"
#include "host/network/http_session.h"
#include "support/fake_preference_store.h"
#include "support/fake_secure_store.h"
#include "support/fake_standard_folders.h"
#include "support/log_tail.h"
#include "support/task_runner.h"
#include "support/test_folders.h"
#include "utils/app_logger.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

using json = nlohmann::ordered_json;

namespace {

enum class Kind { Get, Post, Multipart, Download };

QString url(const DevhostProcess &devhost, const QString &path)
{
    return QStringLiteral("https://") + devhost.host() + path;
}

// Sends one request of the kind and yields the answer's status.
QCoro::Task<int> send(Kind kind, QString address)
{
    switch (kind) {
    case Kind::Get: {
        auto read = ApiServiceTestAccess::performGetRequest(address);
        co_return (co_await std::move(read)).statusCode;
    }
    case Kind::Post: {
        auto read = ApiServiceTestAccess::performPostRequest(address, json{{"messages", json::array()}});
        co_return (co_await std::move(read)).statusCode;
    }
    case Kind::Multipart: {
        MultipartRequest request;
        request.url = address;
        request.fields.append({QStringLiteral("prompt"), QStringLiteral("what is this?")});
        request.files.append({QStringLiteral("image_data"), QStringLiteral("screen.png"), QStringLiteral("image/png"),
                              QByteArray(2048, 'x')});
        auto read = ApiServiceTestAccess::performMultipartStreamedPost(request);
        co_return (co_await std::move(read)).statusCode;
    }
    case Kind::Download: {
        auto read = readHttpReply(HttpSession::instance().get(QNetworkRequest(QUrl(address))), ApiService::maxAnswerBytes);
        co_return (co_await std::move(read)).statusCode;
    }
    }
    throw std::logic_error("unknown kind");
}

} // namespace

class TestHttpTimeoutDevhost : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _root;
    DevhostProcess _devhost;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_root.isValid());
        Facility<SecureStore>::install<FakeSecureStore>();
        Facility<PreferenceStore>::install<FakePreferenceStore>();
        QVERIFY(installTestFolders(_root.path()));

        _devhost.startForProgram(_root.path() + QStringLiteral("/devhost-state"));
        QCOMPARE(HttpSession::instance().durations().inactivityTimeout, std::chrono::milliseconds(60000));
    }

    void cleanup() { HttpSession::instance().setDurations({}); }

    void silenceEndsTheRequest_data()
    {
        QTest::addColumn<int>("kind");  // a Kind
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("timeoutMs");
        // Empty when the answer comes in time; else the error, then the log line.
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("logged");

        const QString silent = QStringLiteral("Timed out: no data for 400 ms");
        QTest::newRow("GET") << int(Kind::Get) << "/api/predict" << 3000 << 400
                             << "Failed to perform GET request: " + silent << "ERROR in GET request: " + silent;
        QTest::newRow("JSON POST") << int(Kind::Post) << "/api/generate" << 3000 << 400
                                   << "Failed to perform POST request: " + silent
                                   << "ERROR in POST request: " + silent;
        QTest::newRow("multipart POST") << int(Kind::Multipart) << "/api/analyze" << 3000 << 400
                                        << "Failed to perform multipart streamed POST request: " + silent
                                        << "ERROR in multipart streamed POST request: " + silent;
        QTest::newRow("download") << int(Kind::Download) << "/downloads/_versions.json" << 3000 << 400 << silent
                                  << QString();
        QTest::newRow("whole seconds") << int(Kind::Download) << "/downloads/_versions.json" << 3000 << 1000
                                       << QStringLiteral("Timed out: no data for 1 second") << QString();
        QTest::newRow("GET answered in time") << int(Kind::Get) << "/api/predict" << 300 << 1500 << QString() << QString();
        QTest::newRow("download answered in time")
            << int(Kind::Download) << "/downloads/_versions.json" << 300 << 1500 << QString() << QString();
    }

    void silenceEndsTheRequest()
    {
        QFETCH(int, kind);
        QFETCH(QString, path);
        QFETCH(int, delayMs);
        QFETCH(int, timeoutMs);
        QFETCH(QString, error);
        QFETCH(QString, logged);

        _devhost.reset();
        _devhost.addRule({{"path", path.toStdString()}, {"delayMs", delayMs}});
        HttpSession::instance().setDurations({std::chrono::seconds(60), std::chrono::milliseconds(timeoutMs)});
        LogTail log;
        log.mark();

        const auto outcome = runTask(send(Kind(kind), url(_devhost, path)), std::chrono::seconds(10));
        QVERIFY(!outcome.timedOut);
        if (error.isEmpty()) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
            QVERIFY(*outcome.value > 0);
            QVERIFY(log.lines().filter(QStringLiteral("ERROR")).isEmpty());
            return;
        }
        QCOMPARE(outcome.error.value_or(QString()), error);
        if (!logged.isEmpty()) {
            QCOMPARE(log.lines(), QStringList{QStringLiteral("\u26D4 ") + logged});
        }

        // The session goes on: the next request is answered.
        const auto next = runTask(send(Kind::Download, url(_devhost, QStringLiteral("/downloads/_versions.json"))));
        QVERIFY2(next.ok(), qPrintable(next.error.value_or(QString())));
        QCOMPARE(*next.value, 200);
    }

    // A download to a file: silence ends it, while a slow one that keeps
    // sending runs on far beyond the time-out.
    void downloadToFile_data()
    {
        QTest::addColumn<int>("delayMs");
        QTest::addColumn<int>("bytesPerSecond");  // 0: at once
        QTest::addColumn<QString>("error");       // empty: the file arrives whole

        QTest::newRow("silent") << 3000 << 0 << QStringLiteral("Timed out: no data for 400 ms");
        QTest::newRow("slow but steady, 2 s") << 0 << 10000 << QString();
    }

    void downloadToFile()
    {
        QFETCH(int, delayMs);
        QFETCH(int, bytesPerSecond);
        QFETCH(QString, error);

        const int size = 20000;
        _devhost.reset();
        json installer{{"size", size}};
        if (bytesPerSecond > 0) {
            installer["bytesPerSecond"] = bytesPerSecond;
        }
        _devhost.control(json{{"installers", {{"setup.exe", installer}}}});
        if (delayMs > 0) {
            _devhost.addRule({{"path", "/downloads/setup.exe"}, {"delayMs", delayMs}});
        }
        HttpSession::instance().setDurations({std::chrono::seconds(60), std::chrono::milliseconds(400)});
        const QString target = _root.filePath(QStringLiteral("setup.exe"));
        QFile::remove(target);

        const auto outcome = runTask(::downloadToFile(HttpSession::instance(),
                                                      QUrl(url(_devhost, QStringLiteral("/downloads/setup.exe"))),
                                                      target, {}),
                                     std::chrono::seconds(10));
        QVERIFY(!outcome.timedOut);
        if (!error.isEmpty()) {
            QCOMPARE(outcome.error.value_or(QString()), error);
            QVERIFY(!QFile::exists(target));
            return;
        }
        QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(bytes.size(), size);
        QCOMPARE(quint8(bytes.at(size - 1)), quint8((size - 1) % 251));
    }
};

QTEST_GUILESS_MAIN(TestHttpTimeoutDevhost)
#include "tst_http_timeout_devhost.moc"
