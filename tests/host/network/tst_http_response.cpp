// Decoding a response body with the charset its content type names.

#include "host/network/http_response.h"

#include <QtTest>

class TestHttpResponse : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bodyDecoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("contentType");  // "<none>" for no header
        QTest::addColumn<QString>("expected");
        const QByteArray utf8 = QStringLiteral("naïve ✓").toUtf8();
        QTest::newRow("json is utf-8") << utf8 << "application/json" << QStringLiteral("naïve ✓");
        QTest::newRow("json with parameters") << utf8 << "Application/JSON; foo=bar" << QStringLiteral("naïve ✓");
        QTest::newRow("text without charset is latin-1") << QByteArray("caf\xc3\xa9") << "text/plain"
                                                         << QStringLiteral("caf\u00c3\u00a9");
        QTest::newRow("no content type is latin-1") << QByteArray("\xe9") << "<none>" << QStringLiteral("\u00e9");
        QTest::newRow("charset wins") << QByteArray("caf\xc3\xa9") << "text/html; charset=UTF-8" << QStringLiteral("café");
        QTest::newRow("quoted charset") << QByteArray("caf\xe9") << "text/plain; charset=\"iso-8859-1\""
                                        << QStringLiteral("café");
        QTest::newRow("latin-1 json by charset") << QByteArray("\"\xe9\"") << "application/json; charset=latin1"
                                                 << QStringLiteral("\"é\"");
        QTest::newRow("unknown charset falls back") << utf8 << "application/json; charset=x-nonsense"
                                                    << QStringLiteral("naïve ✓");
        QTest::newRow("malformed utf-8") << QByteArray("a\xff" "b") << "application/json" << QStringLiteral("a\ufffdb");
    }

    void bodyDecoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, contentType);
        QFETCH(QString, expected);
        const std::optional<QString> header =
            contentType == QLatin1String("<none>") ? std::nullopt : std::optional<QString>(contentType);
        QCOMPARE(decodeHttpBody(bytes, header), expected);
    }
};

QTEST_GUILESS_MAIN(TestHttpResponse)
#include "tst_http_response.moc"
