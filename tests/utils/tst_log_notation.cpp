// How values, headers and durations are written into the log.

#include "host/network/http_response.h"
#include "utils/log_notation.h"

#include <QtTest>

using json = nlohmann::ordered_json;

class TestLogNotation : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void logNotationOfJson_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        QTest::newRow("object") << QByteArray("{\"b\":\"two words\",\"a\":1}") << "{b: two words, a: 1}";
        QTest::newRow("nested") << QByteArray("{\"x\":{\"y\":[1,\"t\",null,true]},\"z\":[]}")
                                << "{x: {y: [1, t, null, true]}, z: []}";
        QTest::newRow("float") << QByteArray("[2.5,3.0,-1]") << "[2.5, 3.0, -1]";
        QTest::newRow("null") << QByteArray("null") << "null";
        QTest::newRow("text") << QByteArray("\"quoted \\\"inner\\\"\"") << "quoted \"inner\"";
        QTest::newRow("empty object") << QByteArray("{}") << "{}";
    }

    void logNotationOfJson()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        QCOMPARE(logNotation(json::parse(input.toStdString())), expected);
    }

    void logNotationSurvivesDeepNesting()
    {
        const std::string deep = std::string(100000, '[') + std::string(100000, ']');
        const json value = json::parse(deep);
        const QString text = logNotation(value);
        QVERIFY(text.contains(QStringLiteral("...")));
        QVERIFY(text.size() < 1000);
    }

    void logNotationOfHeaders()
    {
        HttpHeaders headers;
        headers.append(QStringLiteral("content-type"), QStringLiteral("text/html"));
        headers.append(QStringLiteral("x-id"), QStringLiteral("7"));
        QCOMPARE(logNotation(headers), QStringLiteral("{content-type: text/html, x-id: 7}"));
        QCOMPARE(logNotation(HttpHeaders()), QStringLiteral("{}"));
    }

    void secondsNotation_data()
    {
        QTest::addColumn<qint64>("milliseconds");
        QTest::addColumn<QString>("expected");
        QTest::newRow("half") << qint64(2500) << "2.5";
        QTest::newRow("whole") << qint64(3000) << "3.0";
        QTest::newRow("zero") << qint64(0) << "0.0";
        QTest::newRow("one millisecond") << qint64(1) << "0.001";
        QTest::newRow("hundreds") << qint64(150) << "0.15";
        QTest::newRow("mixed") << qint64(1234567) << "1234.567";
        QTest::newRow("long wait, no exponent") << qint64(100000000) << "100000.0";
        QTest::newRow("longer wait, no exponent") << qint64(123456789000) << "123456789.0";
    }

    void secondsNotation()
    {
        QFETCH(qint64, milliseconds);
        QFETCH(QString, expected);
        QCOMPARE(::secondsNotation(milliseconds), expected);
    }
};

QTEST_GUILESS_MAIN(TestLogNotation)
#include "tst_log_notation.moc"
