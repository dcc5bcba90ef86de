#include "support/fake_standard_folders.h"
#include "support/task_runner.h"
#include "utils/app_logger.h"
#include "utils/dialog_service.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

// The log is one process-wide object, so the test functions run in order
// against one log: first a set-up whose first record cannot be written,
// then records once the folder exists.
class TestAppLogger : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void initTestCase();
    void firstRecordFailureIsReported();
    void repeatedSetUpReportsInstability();
    void recordsAreFormattedAndAppended();
    void writeFailuresAreSurvived();
    void formatsRecords_data();
    void formatsRecords();

private:
    QStringList _logLines() const;

    QTemporaryDir _root;
};

void TestAppLogger::initTestCase()
{
    QVERIFY(_root.isValid());
    // The temporary folder does not exist yet: the first record must fail.
    Facility<StandardFolders>::set(std::make_unique<FakeStandardFolders>(_root.path()));
}

QStringList TestAppLogger::_logLines() const
{
    QFile file(alog.logPath());
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    QString text = QString::fromUtf8(file.readAll());
    if (text.endsWith(QLatin1Char('\n'))) {
        text.chop(1);
    }
    return text.split(QLatin1Char('\n'));
}

void TestAppLogger::firstRecordFailureIsReported()
{
    const auto outcome = runTask(alog.ensureInitialized());
    QVERIFY(outcome.ok());

    const QString tempDir = StandardFolders::instance().temporary();
    QVERIFY(alog.logPath().startsWith(tempDir + QLatin1Char('/') + QLatin1String("varnu-")));
    QVERIFY(QRegularExpression(QStringLiteral("/varnu-\\d{8}-\\d{6}\\.log$")).match(alog.logPath()).hasMatch());

    QVERIFY(alog.status().startsWith(QLatin1String("ERROR: ")));
    const QStringList pending = dialogService.pending();
    QCOMPARE(pending.size(), 1);
    QVERIFY(pending.first().startsWith(QLatin1String("AppLogger:ensureInitialized had an error: ")));
    QVERIFY(pending.first().contains(alog.status().mid(7)));
    QVERIFY(!QFile::exists(alog.logPath()));
}

void TestAppLogger::repeatedSetUpReportsInstability()
{
    const QString pathBefore = alog.logPath();
    QVERIFY(runTask(alog.ensureInitialized()).ok());
    QCOMPARE(alog.logPath(), pathBefore);
    QCOMPARE(dialogService.pending().last(), QStringLiteral("Logging service is unstable: ") + alog.status());
}

void TestAppLogger::recordsAreFormattedAndAppended()
{
    QVERIFY(QDir().mkpath(StandardFolders::instance().temporary()));

    alog.i(QStringLiteral("one line"));
    alog.d(QStringLiteral("never written"));
    alog.w(QStringLiteral("careful"));
    alog.e(QStringLiteral("first\nsecond\n\nfourth"));
    NamedLogger named(QStringLiteral("self-updater"));
    named.i(QStringLiteral("named info"));
    named.e(QStringLiteral("named error"));

    const QStringList expected = {
        QStringLiteral("\U0001F4A1 one line"),
        QStringLiteral("\u26A0\uFE0F careful"),
        QStringLiteral("\u26D4 first"),
        QStringLiteral("\u26D4 second"),
        QStringLiteral("\u26D4 "),
        QStringLiteral("\u26D4 fourth"),
        QStringLiteral("\U0001F4A1 [self-updater] named info"),
        QStringLiteral("\u26D4 [self-updater] named error"),
    };
    QCOMPARE(_logLines(), expected);

    QFile file(alog.logPath());
    QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther),
             QFile::Permissions());
}

void TestAppLogger::writeFailuresAreSurvived()
{
    const QString tempDir = StandardFolders::instance().temporary();

    // The folder disappears: records are lost, the caller notices nothing.
    QVERIFY(QDir(tempDir).removeRecursively());
    alog.i(QStringLiteral("lost record"));

    // Someone plants a link where the log goes: it is not followed.
    QVERIFY(QDir().mkpath(tempDir));
    QFile victim(_root.filePath(QStringLiteral("victim.txt")));
    QVERIFY(victim.open(QIODevice::WriteOnly));
    victim.write("untouched");
    victim.close();
    QVERIFY(QFile::link(victim.fileName(), alog.logPath()));
    alog.i(QStringLiteral("not through the link"));
    QVERIFY(victim.open(QIODevice::ReadOnly));
    QCOMPARE(victim.readAll(), QByteArray("untouched"));
    victim.close();

    // Once the path is usable again, later records are written.
    QVERIFY(QFile::remove(alog.logPath()));
    alog.i(QStringLiteral("back again"));
    QCOMPARE(_logLines(), QStringList{QStringLiteral("\U0001F4A1 back again")});
}

void TestAppLogger::formatsRecords_data()
{
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("record");

    QTest::newRow("info") << int(AppLogger::Level::Info) << "hello" << QStringLiteral("\U0001F4A1 hello\n");
    QTest::newRow("warning mark with variation selector")
        << int(AppLogger::Level::Warning) << "w" << QStringLiteral("\u26A0\uFE0F w\n");
    QTest::newRow("error") << int(AppLogger::Level::Error) << "e" << QStringLiteral("\u26D4 e\n");
    QTest::newRow("two newlines make three lines")
        << int(AppLogger::Level::Info) << "a\nb\nc" << QStringLiteral("\U0001F4A1 a\n\U0001F4A1 b\n\U0001F4A1 c\n");
    QTest::newRow("trailing newline gives an empty last line")
        << int(AppLogger::Level::Error) << "a\n" << QStringLiteral("\u26D4 a\n\u26D4 \n");
    QTest::newRow("empty message") << int(AppLogger::Level::Info) << "" << QStringLiteral("\U0001F4A1 \n");
}

void TestAppLogger::formatsRecords()
{
    QFETCH(int, level);
    QFETCH(QString, message);
    QFETCH(QString, record);
    QCOMPARE(AppLogger::formatRecord(static_cast<AppLogger::Level>(level), message), record);
}

QTEST_MAIN(TestAppLogger)
#include "tst_app_logger.moc"
