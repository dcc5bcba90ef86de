#include "host/platform/env_file_reader.h"

#include <QTemporaryDir>
#include <QtTest>

#include <stdexcept>

using Entries = EnvFileReader::Entries;

class TestEnvFileReader : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void parsesEntries_data();
    void parsesEntries();
    void survivesOddText_data();
    void survivesOddText();
    void limitsExpansion_data();
    void limitsExpansion();
    void loadReplacesTheTable();
    void loadFailsOnMissingOrEmptyFile();
};

void TestEnvFileReader::parsesEntries_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<Entries>("expected");

    QTest::newRow("plain") << "VARNU_HOST=api.example.com" << Entries{{"VARNU_HOST", "api.example.com"}};
    QTest::newRow("host with port") << "VARNU_HOST=127.0.0.1:8443\n" << Entries{{"VARNU_HOST", "127.0.0.1:8443"}};
    QTest::newRow("lines split at newline, CRLF trimmed")
        << "A=1\r\nB=2\r\n" << Entries{{"A", "1"}, {"B", "2"}};
    QTest::newRow("blank and comment lines carry nothing")
        << "\n   \n# VARNU_HOST=commented\nA=1" << Entries{{"A", "1"}};
    QTest::newRow("line without equals carries nothing") << "JUSTTEXT\nA=1" << Entries{{"A", "1"}};
    QTest::newRow("trailing comment removed") << "A=value # a comment" << Entries{{"A", "value"}};
    QTest::newRow("hash inside a word of an unquoted value cuts it") << "A=va#lue" << Entries{{"A", "va"}};
    QTest::newRow("comment after quoted value") << "A=\"x # y\" # note" << Entries{{"A", "x # y"}};
    QTest::newRow("hash followed by a quote is kept for the value")
        << "A='#not a comment'" << Entries{{"A", "#not a comment"}};
    QTest::newRow("export prefix") << "export A=1" << Entries{{"A", "1"}};
    QTest::newRow("export prefix after spaces") << "   export B=2" << Entries{{"B", "2"}};
    QTest::newRow("exporter is a key, not a prefix") << "exporter=3" << Entries{{"exporter", "3"}};
    QTest::newRow("key and value trimmed") << "  KEY   =   spaced value   " << Entries{{"KEY", "spaced value"}};
    QTest::newRow("empty key carries nothing") << "=value\n  = x\nA=1" << Entries{{"A", "1"}};
    QTest::newRow("only the first equals splits") << "A=b=c" << Entries{{"A", "b=c"}};
    QTest::newRow("empty value") << "A=" << Entries{{"A", ""}};
    QTest::newRow("double quotes removed") << "A=\"hello world\"" << Entries{{"A", "hello world"}};
    QTest::newRow("single quotes removed") << "A='hello world'" << Entries{{"A", "hello world"}};
    QTest::newRow("text after the closing quote ignored") << "A=\"abc\"def" << Entries{{"A", "abc"}};
    QTest::newRow("empty quotes are not a quoted value") << "A=\"\"" << Entries{{"A", "\"\""}};
    QTest::newRow("unbalanced quote kept as text") << "A=\"abc" << Entries{{"A", "\"abc"}};
    QTest::newRow("escaped quote inside double quotes")
        << "A=\"say \\\"hi\\\"\"" << Entries{{"A", "say \"hi\""}};
    QTest::newRow("newline escape in double quotes") << "A=\"one\\ntwo\"" << Entries{{"A", "one\ntwo"}};
    QTest::newRow("escaped quote inside single quotes") << "A='it\\'s'" << Entries{{"A", "it's"}};
    QTest::newRow("single quotes keep backslash-n and dollars")
        << "B=x\nA='a\\nb $B'" << Entries{{"B", "x"}, {"A", "a\\nb $B"}};
    QTest::newRow("expansion of an earlier entry")
        << "HOST=example.com\nURL=https://$HOST/x" << Entries{{"HOST", "example.com"}, {"URL", "https://example.com/x"}};
    QTest::newRow("expansion in braces")
        << "H=ex\nU=${H}ample" << Entries{{"H", "ex"}, {"U", "example"}};
    QTest::newRow("expansion inside double quotes") << "H=ex\nU=\"$H ample\"" << Entries{{"H", "ex"}, {"U", "ex ample"}};
    QTest::newRow("unknown or later name expands to nothing")
        << "U=a${LATER}b\nLATER=x" << Entries{{"U", "ab"}, {"LATER", "x"}};
    QTest::newRow("escaped dollar stays a dollar") << "H=x\nU=\\$H" << Entries{{"H", "x"}, {"U", "$H"}};
    QTest::newRow("lone dollar kept") << "U=cost $5 $" << Entries{{"U", "cost $5 $"}};
    QTest::newRow("first occurrence wins")
        << "VARNU_HOST=first\nVARNU_HOST=second" << Entries{{"VARNU_HOST", "first"}};
    QTest::newRow("expansion uses the first occurrence")
        << "A=1\nA=2\nB=$A" << Entries{{"A", "1"}, {"B", "1"}};
    QTest::newRow("non-ASCII value") << "NAME=V\u0101rnu" << Entries{{"NAME", "V\u0101rnu"}};
}

void TestEnvFileReader::parsesEntries()
{
    QFETCH(QString, text);
    QFETCH(Entries, expected);
    QCOMPARE(EnvFileReader::parse(text), expected);
}

void TestEnvFileReader::survivesOddText_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::newRow("equals only") << QByteArray("=");
    QTest::newRow("quotes only") << QByteArray("A=\"\nB='\n\"=\"");
    QTest::newRow("dangling dollar and brace") << QByteArray("A=${\nB=$\nC=${X");
    QTest::newRow("binary bytes") << QByteArray("\x00\xff\xfe=\x01\x02\n\xc3\x28=\x80", 16);
    QTest::newRow("very long line") << (QByteArray("A=") + QByteArray(2 * 1024 * 1024, 'x'));
    QTest::newRow("many equals and hashes") << QByteArray(10000, '=') + QByteArray(10000, '#');
}

void TestEnvFileReader::survivesOddText()
{
    QFETCH(QByteArray, bytes);
    const Entries entries = EnvFileReader::parse(QString::fromUtf8(bytes));
    for (const auto &[key, value] : entries) {
        QVERIFY(!key.isEmpty());
    }
}

void TestEnvFileReader::limitsExpansion_data()
{
    QTest::addColumn<QString>("text");
    // The key named by the failure; empty when the text is read.
    QTest::addColumn<QString>("failingKey");

    const qsizetype limit = EnvFileReader::maxExpandedLength;
    QString doubling = QStringLiteral("V0=xxxxxxxxxxxxxxxx\n");
    for (int i = 1; i <= 24; ++i) {
        doubling += QStringLiteral("V%1=$V%2${V%2}\n").arg(i).arg(i - 1);
    }
    const QString half = QStringLiteral("A=") + QString(limit / 2, QLatin1Char('x')) + QLatin1Char('\n');
    QString manyReferences = QStringLiteral("A=") + QString(1024, QLatin1Char('x')) + QStringLiteral("\nB=");
    for (int i = 0; i <= limit / 1024; ++i) {
        manyReferences += QStringLiteral("$A");
    }

    QTest::newRow("values doubling their predecessor") << doubling << QStringLiteral("V16");
    QTest::newRow("one value referring to another many times") << manyReferences << QStringLiteral("B");
    QTest::newRow("expansions exactly at the limit") << half + QStringLiteral("B=$A${A}") << QString();
    QTest::newRow("one character beyond the limit, over several lines")
        << half + QStringLiteral("B=$A\nC=$A\nE=y\nD=$E") << QStringLiteral("D");
    QTest::newRow("long values without references") << QStringLiteral("A=") + QString(2 * limit, QLatin1Char('x'))
            + QStringLiteral("\nB=") + QString(2 * limit, QLatin1Char('y')) << QString();
    QTest::newRow("references to unknown names add nothing")
        << QStringLiteral("A=") + QStringLiteral("$UNKNOWN").repeated(limit / 4) << QString();
}

void TestEnvFileReader::limitsExpansion()
{
    QFETCH(QString, text);
    QFETCH(QString, failingKey);
    if (failingKey.isEmpty()) {
        const Entries entries = EnvFileReader::parse(text);
        QVERIFY(!entries.isEmpty());
        return;
    }
    try {
        EnvFileReader::parse(text);
        QFAIL("The expansion was not limited");
    } catch (const std::runtime_error &error) {
        const QString message = QString::fromUtf8(error.what());
        QVERIFY2(message.contains(QStringLiteral("value of %1 ").arg(failingKey)), qPrintable(message));
        QVERIFY2(message.contains(QString::number(EnvFileReader::maxExpandedLength)), qPrintable(message));
    }

    // Loading such a file fails and leaves the table empty.
    QTemporaryDir dir;
    QFile file(dir.filePath(QStringLiteral(".env")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(text.toUtf8());
    file.close();
    EnvFileReader reader;
    reader.setEntries({{"OLD", "1"}});
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.load(file.fileName()));
    QVERIFY(reader.entries().isEmpty());
}

void TestEnvFileReader::loadReplacesTheTable()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const auto write = [&](const QString &name, const QByteArray &text) {
        QFile file(dir.filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    };
    write(".env", "VARNU_HOST=from-env\nONLY_IN_ENV=1\n");
    write(".env.release", "OTHER=2\n");

    EnvFileReader reader;
    reader.load(dir.filePath(".env"));
    QCOMPARE(reader.value("VARNU_HOST"), QString("from-env"));
    reader.load(dir.filePath(".env.release"));
    QVERIFY(!reader.contains("VARNU_HOST"));
    QVERIFY(!reader.contains("ONLY_IN_ENV"));
    QCOMPARE(reader.value("OTHER"), QString("2"));
}

void TestEnvFileReader::loadFailsOnMissingOrEmptyFile()
{
    QTemporaryDir dir;
    QFile empty(dir.filePath("empty"));
    QVERIFY(empty.open(QIODevice::WriteOnly));
    empty.close();

    EnvFileReader reader;
    reader.setEntries({{"A", "1"}});
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.load(dir.filePath("missing")));
    QVERIFY(reader.entries().isEmpty());
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.load(empty.fileName()));
    // A folder cannot be read as a file.
    QVERIFY_THROWS_EXCEPTION(std::runtime_error, reader.load(dir.path()));
}

QTEST_GUILESS_MAIN(TestEnvFileReader)
#include "tst_env_file_reader.moc"
