// The HTTP layer's answers that are not one held message: a body made while
// it is sent (with or without a length), a connection dropped after an
// answer or instead of one. Read over real TLS, so that a clean close
// (close_notify) and a dropped connection tell apart.
#include "service/net/http_server.h"
#include "service/tls/certificate_authority.h"

#include <QTemporaryDir>
#include <QTest>

#include <boost/asio/connect.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <sys/time.h>

#include <array>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>

using namespace varnu::service;

namespace {

asio::awaitable<std::optional<std::string>> takePiece(std::shared_ptr<std::deque<std::string>> pieces)
{
    if (pieces->empty()) {
        co_return std::nullopt;
    }
    std::string piece = std::move(pieces->front());
    pieces->pop_front();
    co_return piece;
}

Reply streamed(bool announceLength)
{
    StreamedResponse message;
    message.head.version(11);
    message.head.result(http::status::ok);
    message.head.set(http::field::content_type, "text/plain");
    if (announceLength) {
        message.head.content_length(10);
    }
    auto pieces = std::make_shared<std::deque<std::string>>(std::deque<std::string>{"hello", "world"});
    message.next = [pieces] { return takePiece(pieces); };
    return Reply{std::move(message)};
}

asio::awaitable<Reply> answer(std::string path)
{
    if (path == "/streamed") {
        co_return streamed(true);
    }
    if (path == "/streamed-without-length") {
        co_return streamed(false);
    }
    if (path == "/streamed-then-dropped") {
        Reply reply = streamed(true);
        reply.drop = true;
        co_return reply;
    }
    if (path == "/no-answer") {
        co_return Reply{NoAnswer{}};
    }
    co_return textReply(200, "text/plain", "helloworld");
}

struct Received
{
    std::string bytes;
    boost::system::error_code ending;
};

} // namespace

class TestHttpServer : public QObject
{
    Q_OBJECT

    QTemporaryDir _state;
    asio::io_context _io{1};
    std::unique_ptr<HttpServer> _server;
    std::thread _thread;

    // Sends the request and reads until the connection ends (or 20 seconds
    // pass without a byte, which ends in a would-block error).
    Received _exchange(const std::string &request)
    {
        asio::io_context io;
        asio::ssl::context tls(asio::ssl::context::tls_client);
        tls.set_verify_mode(asio::ssl::verify_none);
        asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
        stream.next_layer().connect({asio::ip::make_address("127.0.0.1"), _server->port()});
        timeval patience{20, 0};
        ::setsockopt(stream.next_layer().native_handle(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        stream.handshake(asio::ssl::stream_base::client);
        asio::write(stream, asio::buffer(request));
        Received received;
        std::array<char, 4096> buffer;
        for (;;) {
            const std::size_t count = stream.read_some(asio::buffer(buffer), received.ending);
            received.bytes.append(buffer.data(), count);
            if (received.ending) {
                return received;
            }
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_state.isValid());
        const auto identity = varnu::tls::loadOrCreateServerIdentity(_state.path().toStdString());
        ServerOptions options;
        options.tls = makeServerTlsContext(identity.serverCertificatePem + identity.caCertificatePem, identity.serverKeyPem);
        _server = std::make_unique<HttpServer>(_io, options, [](Request &request, const Peer &) {
            return answer(targetPath(request.target()));
        });
        _server->start();
        _thread = std::thread([this] { _io.run(); });
    }

    void cleanupTestCase()
    {
        _server->stop();
        _io.stop();
        _thread.join();
        _server->closeAfterStop();
    }

    void answersEndAsTheyAsk_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("askClose");  // the request asks for Connection: close
        QTest::addColumn<QByteArray>("head");  // a line the head must hold
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<bool>("dropped");  // ended without close_notify

        QTest::newRow("held text") << "/text" << true << QByteArray("Content-Length: 10\r\n") << QByteArray("helloworld")
                                   << false;
        QTest::newRow("streamed with a length") << "/streamed" << true << QByteArray("Content-Length: 10\r\n")
                                                << QByteArray("helloworld") << false;
        // Without a length only the close ends the body, whatever the client asked.
        QTest::newRow("streamed without a length") << "/streamed-without-length" << false
                                                   << QByteArray("Connection: close\r\n") << QByteArray("helloworld")
                                                   << false;
        QTest::newRow("streamed, then dropped") << "/streamed-then-dropped" << false << QByteArray("Content-Length: 10\r\n")
                                                << QByteArray("helloworld") << true;
        QTest::newRow("no answer") << "/no-answer" << false << QByteArray() << QByteArray() << true;
    }

    void answersEndAsTheyAsk()
    {
        QFETCH(QString, path);
        QFETCH(bool, askClose);
        QFETCH(QByteArray, head);
        QFETCH(QByteArray, body);
        QFETCH(bool, dropped);

        const Received received = _exchange("GET " + path.toStdString() + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                            (askClose ? "Connection: close\r\n" : "") + "\r\n");
        const QByteArray bytes = QByteArray::fromStdString(received.bytes);
        const qsizetype headEnd = bytes.indexOf("\r\n\r\n");
        if (head.isEmpty()) {
            QCOMPARE(bytes, QByteArray());
        } else {
            QVERIFY2(headEnd > 0, bytes.constData());
            QVERIFY2(bytes.left(headEnd + 2).contains(head), bytes.constData());
            QCOMPARE(bytes.mid(headEnd + 4), body);
        }
        const boost::system::error_code expected = dropped ? boost::system::error_code(asio::ssl::error::stream_truncated)
                                                           : boost::system::error_code(asio::error::eof);
        QCOMPARE(QString::fromStdString(received.ending.message()), QString::fromStdString(expected.message()));
    }
};

QTEST_GUILESS_MAIN(TestHttpServer)
#include "tst_http_server.moc"
