// A download to a file against answers scripted byte for byte: a body
// that runs past the length it announced, or past the caller's limit, is
// stopped and leaves no file; one that keeps to both is saved whole.

#include "host/network/http_download.h"
#include "support/task_runner.h"

#include <QDir>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTemporaryDir>
#include <QTimer>
#include <QtTest>

#include <optional>

namespace {

// A reply with status 200 whose body comes in one piece, with or without
// a Content-Length header; what the network layer would hand over from a
// server that sends more than it announced.
class ScriptedReply final : public QNetworkReply
{
public:
    ScriptedReply(const QNetworkRequest &request, QByteArray body, std::optional<qint64> announced)
        : _body(std::move(body))
    {
        setRequest(request);
        setUrl(request.url());
        setOperation(QNetworkAccessManager::GetOperation);
        open(QIODevice::ReadOnly);
        QTimer::singleShot(0, this, [this, announced] {
            setAttribute(QNetworkRequest::HttpStatusCodeAttribute, 200);
            if (announced) {
                setHeader(QNetworkRequest::ContentLengthHeader, *announced);
            }
            Q_EMIT metaDataChanged();
            if (_aborted) {
                return;
            }
            Q_EMIT readyRead();
            if (_aborted) {
                return;
            }
            setFinished(true);
            Q_EMIT finished();
        });
    }

    void abort() override
    {
        if (_aborted || isFinished()) {
            return;
        }
        _aborted = true;
        _body.clear();
        setError(OperationCanceledError, QStringLiteral("Operation canceled"));
        setFinished(true);
        Q_EMIT errorOccurred(OperationCanceledError);
        Q_EMIT finished();
    }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override { return _body.size() - _offset + QNetworkReply::bytesAvailable(); }

protected:
    qint64 readData(char *data, qint64 maxSize) override
    {
        const qint64 count = std::min(maxSize, qint64(_body.size()) - _offset);
        memcpy(data, _body.constData() + _offset, size_t(count));
        _offset += count;
        return count;
    }

private:
    QByteArray _body;
    qint64 _offset = 0;
    bool _aborted = false;
};

class ScriptedSession final : public QNetworkAccessManager
{
public:
    QByteArray body;
    std::optional<qint64> announced;

protected:
    QNetworkReply *createRequest(Operation, const QNetworkRequest &request, QIODevice *) override
    {
        return new ScriptedReply(request, body, announced);
    }
};

} // namespace

class TestHttpDownload : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodyKeepsToItsLengthAndLimit_data()
    {
        QTest::addColumn<int>("sent");
        QTest::addColumn<int>("announced");  // -1: no Content-Length
        QTest::addColumn<int>("limit");
        QTest::addColumn<QString>("error");  // empty: saved whole

        QTest::newRow("as announced") << 10 << 10 << 100 << QString();
        QTest::newRow("no length, within the limit") << 100 << -1 << 100 << QString();
        QTest::newRow("more than announced") << 20 << 10 << 100
                                             << QStringLiteral("Download larger than its announced length of 10 bytes");
        QTest::newRow("no length, past the limit") << 101 << -1 << 100 << QStringLiteral("Download larger than 100 bytes");
        QTest::newRow("announced past the limit") << 50 << 2048 << 1024 << QStringLiteral("Download larger than 1 KiB");
    }

    void bodyKeepsToItsLengthAndLimit()
    {
        QFETCH(int, sent);
        QFETCH(int, announced);
        QFETCH(int, limit);
        QFETCH(QString, error);

        QTemporaryDir folder;
        QVERIFY(folder.isValid());
        ScriptedSession session;
        session.body = QByteArray(sent, 'b');
        if (announced >= 0) {
            session.announced = announced;
        }
        const QString target = folder.filePath(QStringLiteral("setup.exe"));
        const auto outcome =
            runTask(downloadToFile(session, QUrl(QStringLiteral("https://example.invalid/setup.exe")), target, {}, limit));
        QVERIFY(!outcome.timedOut);
        if (error.isEmpty()) {
            QVERIFY2(outcome.ok(), qPrintable(outcome.error.value_or(QString())));
            QFile file(target);
            QVERIFY(file.open(QIODevice::ReadOnly));
            QCOMPARE(file.readAll(), session.body);
            return;
        }
        QCOMPARE(outcome.error.value_or(QString()), error);
        // Neither the file nor its partial copy is left.
        QCOMPARE(QDir(folder.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList());
    }
};

QTEST_GUILESS_MAIN(TestHttpDownload)
#include "tst_http_download.moc"
