// The loopback listener's request reader: what it takes from a request
// head, what it refuses, and that it never needs more than its limits.

#include "host/network/loopback_request.h"

#include <QtTest>

#include <string>

namespace {

using Status = LoopbackRequestReader::Status;

const char *statusName(Status status)
{
    switch (status) {
    case Status::NeedMore: return "need more";
    case Status::Complete: return "complete";
    case Status::Bad: return "bad";
    }
    return "?";
}

// "name=value" pairs of the decoded query, joined by "|".
QString queryOf(const LoopbackRequest &request)
{
    QStringList pairs;
    for (const auto &[name, value] : request.query) {
        pairs << QString::fromStdString(name + '=' + value);
    }
    return pairs.join(QLatin1Char('|'));
}

} // namespace

class TestLoopbackRequest : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void heads_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("status");
        QTest::addColumn<QString>("description");
        QTest::addColumn<QString>("query");

        QTest::newRow("browser return") << QByteArray("GET /?token=abc&refresh=def HTTP/1.1\r\nHost: 127.0.0.1:5\r\n"
                                                      "Accept: */*\r\n\r\n")
                                        << "complete" << "GET /" << "token=abc|refresh=def";
        QTest::newRow("other path") << QByteArray("GET /done/here?refresh=r&token=t HTTP/1.1\r\n\r\n") << "complete"
                                    << "GET /done/here" << "refresh=r|token=t";
        QTest::newRow("bare line feeds") << QByteArray("GET /?token=a HTTP/1.0\nHost: x\n\n") << "complete" << "GET /"
                                         << "token=a";
        QTest::newRow("empty lines before") << QByteArray("\r\n\r\nPOST /x HTTP/1.1\r\n\r\n") << "complete" << "POST /x"
                                            << "";
        QTest::newRow("percent and plus") << QByteArray("GET /?token=a%2Bb%3D%3D+c&x=%zz%4 HTTP/1.1\r\n\r\n")
                                          << "complete" << "GET /" << "token=a+b== c|x=%zz%4";
        QTest::newRow("name without value") << QByteArray("GET /?token&&refresh= HTTP/1.1\r\n\r\n") << "complete"
                                            << "GET /" << "token=|refresh=";
        QTest::newRow("fragment dropped") << QByteArray("GET /p?token=a#refresh=b HTTP/1.1\r\n\r\n") << "complete"
                                          << "GET /p" << "token=a";
        QTest::newRow("absolute form") << QByteArray("GET http://127.0.0.1:9/cb?token=a HTTP/1.1\r\n\r\n")
                                       << "complete" << "GET /cb" << "token=a";
        QTest::newRow("absolute form without path") << QByteArray("GET http://127.0.0.1:9?token=a HTTP/1.1\r\n\r\n")
                                                    << "complete" << "GET /" << "token=a";
        QTest::newRow("body is not read") << QByteArray("POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /?token=x")
                                          << "complete" << "POST /" << "";
        QTest::newRow("head not finished") << QByteArray("GET /?token=a HTTP/1.1\r\nHost: x\r\n") << "need more"
                                           << "" << "";
        QTest::newRow("only the request line") << QByteArray("GET /?token=a HTTP/1.1") << "need more" << "" << "";
        QTest::newRow("nothing") << QByteArray() << "need more" << "" << "";
        QTest::newRow("start of a method") << QByteArray("GE") << "need more" << "" << "";
        QTest::newRow("carriage returns only") << QByteArray("\r\r") << "need more" << "" << "";

        QTest::newRow("token only, no method") << QByteArray("token\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("two blanks") << QByteArray("GET  / HTTP/1.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("no version") << QByteArray("GET /\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("bad version") << QByteArray("GET / HTTP/x.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("lower-case version") << QByteArray("GET / http/1.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("control byte in target") << QByteArray("GET /\x01 HTTP/1.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("carriage return inside") << QByteArray("GET / HTTP/1.1\rX\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("separator in method") << QByteArray("G(T / HTTP/1.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("relative target") << QByteArray("GET token=a HTTP/1.1\r\n\r\n") << "bad" << "" << "";
        QTest::newRow("nul bytes") << QByteArray("GET /\0 HTTP/1.1\r\n\r\n", 19) << "bad" << "" << "";
        // Refused before any line end arrives.
        QTest::newRow("handshake, no line end") << QByteArray("\x16\x03\x01\x00\xa5\x01", 6) << "bad" << "" << "";
        QTest::newRow("lower-case noise") << QByteArray("hello there, {") << "need more" << "" << "";
        QTest::newRow("binary") << QByteArray("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\n", 13) << "bad" << ""
                                << "";
    }

    void heads()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, status);
        QFETCH(QString, description);
        QFETCH(QString, query);

        // Whole, and one byte at a time: the same outcome.
        for (const bool piecewise : {false, true}) {
            LoopbackRequestReader reader;
            if (piecewise) {
                for (char byte : bytes) {
                    reader.feed(std::string_view(&byte, 1));
                }
            } else {
                reader.feed(std::string_view(bytes.constData(), std::size_t(bytes.size())));
            }
            QCOMPARE(QString::fromLatin1(statusName(reader.status())), status);
            if (reader.status() == Status::Complete) {
                QCOMPARE(QString::fromStdString(reader.request().description()), description);
                QCOMPARE(queryOf(reader.request()), query);
            }
            if (reader.status() == Status::Bad) {
                QVERIFY(!reader.error().empty());
            }
        }
    }

    void repeatedParameterTakesTheLast()
    {
        LoopbackRequestReader reader;
        reader.feed("GET /?token=first&token=second HTTP/1.1\r\n\r\n");
        QCOMPARE(reader.status(), Status::Complete);
        QCOMPARE(QString::fromStdString(reader.request().queryValue("token").value_or("<none>")), QStringLiteral("second"));
        QCOMPARE(QString::fromStdString(reader.request().queryValue("refresh").value_or("<none>")), QStringLiteral("<none>"));
    }

    void limits_data()
    {
        QTest::addColumn<int>("targetLength");
        QTest::addColumn<int>("headerLength");
        QTest::addColumn<bool>("accepted");
        const int line = int(LoopbackRequestReader::maxRequestLine);
        const int block = int(LoopbackRequestReader::maxHeaderBlock);
        // "GET " + target + " HTTP/1.1" is the request line: 13 more than the target.
        QTest::newRow("request line at the limit") << line - 13 << 0 << true;
        QTest::newRow("request line one over") << line - 12 << 0 << false;
        QTest::newRow("request line far over") << 10 * line << 0 << false;
        // One header line "X: " + value + CRLF: 5 more than the value.
        QTest::newRow("header block at the limit") << 1 << block - 5 << true;
        QTest::newRow("header block one over") << 1 << block - 4 << false;
        QTest::newRow("header block far over") << 1 << 10 * block << false;
    }

    void limits()
    {
        QFETCH(int, targetLength);
        QFETCH(int, headerLength);
        QFETCH(bool, accepted);
        std::string head = "GET /" + std::string(std::size_t(targetLength - 1), 'a') + " HTTP/1.1\r\n";
        if (headerLength > 0) {
            head += "X: " + std::string(std::size_t(headerLength), 'h') + "\r\n";
        }
        head += "\r\n";
        LoopbackRequestReader reader;
        reader.feed(head);
        QCOMPARE(reader.status(), accepted ? Status::Complete : Status::Bad);
    }

    void endlessLineIsRefusedEarly()
    {
        // A line that never ends is refused as soon as it passes the limit,
        // without the reader waiting for (or keeping) the rest.
        LoopbackRequestReader reader;
        const std::string chunk(1024, 'a');
        reader.feed("GET /");
        int fed = 0;
        while (reader.status() == Status::NeedMore && fed < 1000) {
            reader.feed(chunk);
            ++fed;
        }
        QCOMPARE(reader.status(), Status::Bad);
        QVERIFY2(fed <= 17, qPrintable(QStringLiteral("refused only after %1 KiB").arg(fed)));
    }

    void bytesAfterTheHeadAreIgnored()
    {
        LoopbackRequestReader reader;
        QCOMPARE(reader.feed("GET /?token=a HTTP/1.1\r\n\r\n"), Status::Complete);
        QCOMPARE(reader.feed("garbage\r\n\r\n"), Status::Complete);
        QCOMPARE(QString::fromStdString(reader.request().target), QStringLiteral("/?token=a"));
    }
};

QTEST_GUILESS_MAIN(TestLoopbackRequest)
#include "tst_loopback_request.moc"
