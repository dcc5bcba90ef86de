// The loopback listener on its own: a connection that does not finish its
// head in time is closed, and the listener goes on serving. The same tests
// also run built with AddressSanitizer (tst_loopback_listener_asan), which
// shows a connection used after it was freed.

#include "host/network/loopback_listener.h"
#include "support/loopback_client.h"
#include "support/posted_events.h"
#include "support/task_runner.h"

#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <algorithm>

using namespace std::chrono_literals;

class TestLoopbackListener : public QObject
{
    Q_OBJECT

private Q_SLOTS:
    void bindsLoopbackOnly()
    {
        LoopbackListener listener;
        listener.listen();
        QVERIFY(listener.port() != 0);
        QVERIFY(listener.isListening());
        listener.close();
        QVERIFY(!listener.isListening());
    }

    void unfinishedHeadsAreClosedInTime_data()
    {
        QTest::addColumn<QByteArray>("sent");
        QTest::newRow("nothing") << QByteArray();
        QTest::newRow("request line only") << QByteArray("GET /?token=a&refresh=b HTTP/1.1\r\n");
        QTest::newRow("half a line") << QByteArray("GET /?tok");
    }

    void unfinishedHeadsAreClosedInTime()
    {
        QFETCH(QByteArray, sent);
        LoopbackListener listener(300ms);
        listener.listen();
        LoopbackClient stalled(listener.port());
        QVERIFY(stalled.connected());
        if (!sent.isEmpty()) {
            stalled.send(sent);
        }
        QElapsedTimer clock;
        clock.start();
        QVERIFY(stalled.closedByPeer(5000));
        QVERIFY(clock.elapsed() >= 250);
        QVERIFY(stalled.answer.isEmpty());

        // The listener still serves the next connection.
        LoopbackClient next(listener.port());
        QVERIFY(next.connected());
        next.send("GET /x?token=a HTTP/1.1\r\n\r\n");
        const TaskOutcome<std::unique_ptr<LoopbackExchange>> got = runTask(listener.nextRequest(), 5s);
        QVERIFY(got.ok());
        QCOMPARE(QString::fromStdString((*got.value)->request().description()), QStringLiteral("GET /x"));
        (*got.value)->respond(200, "text/plain", "fine");
        QVERIFY(next.closedByPeer());
        QVERIFY(next.answer.endsWith("\r\n\r\nfine"));
        QVERIFY(next.answer.contains("Content-Length: 4\r\n"));
    }

    void hangUpAsTheHeadTimeOutRunsOut()
    {
        // The peer hangs up and its head time-out runs out while the event
        // loop is busy elsewhere, so both are handled in one pass, the
        // hang-up first: the connection it drops must take its deadline
        // with it.
        constexpr auto headTimeout = 400ms;
        LoopbackListener listener(headTimeout);
        listener.listen();
        LoopbackClient client(listener.port());
        QVERIFY(client.connected());
        // A later connection's request handed out: the listener has taken
        // the first connection (it takes them in order) and started its
        // clock.
        LoopbackClient probe(listener.port());
        QVERIFY(probe.connected());
        probe.send("GET /probe HTTP/1.1\r\n\r\n");
        const TaskOutcome<std::unique_ptr<LoopbackExchange>> probed = runTask(listener.nextRequest(), 5s);
        QVERIFY(probed.ok());
        QDeadlineTimer timedOut(headTimeout + 100ms);
        (*probed.value)->respond(200, "text/plain", "ok");
        client.socket().disconnectFromHost();
        // The event loop is held until the first connection's time-out has
        // surely run out; then one pass handles the hang-up and the time-out.
        while (!timedOut.hasExpired()) {
            QThread::msleep(static_cast<unsigned long>(std::max<qint64>(1, timedOut.remainingTime())));
        }
        QCoreApplication::processEvents();
        QVERIFY(postedEventsHandled());  // deferred deletions
        QVERIFY(probe.closedByPeer());

        LoopbackClient next(listener.port());
        QVERIFY(next.connected());
        next.send("GET /after HTTP/1.1\r\n\r\n");
        const TaskOutcome<std::unique_ptr<LoopbackExchange>> got = runTask(listener.nextRequest(), 5s);
        QVERIFY(got.ok());
        QCOMPARE(QString::fromStdString((*got.value)->request().path), QStringLiteral("/after"));
    }

    void completeHeadStopsTheClock()
    {
        // A request whose head is complete is not cut off by the head
        // time-out while it waits to be answered.
        LoopbackListener listener(200ms);
        listener.listen();
        LoopbackClient client(listener.port());
        QVERIFY(client.connected());
        client.send("GET / HTTP/1.1\r\n\r\n");
        const TaskOutcome<std::unique_ptr<LoopbackExchange>> got = runTask(listener.nextRequest(), 5s);
        QVERIFY(got.ok());
        // A silent connection made afterwards is cut off by its time-out;
        // by then the first one's clock would have run out too.
        LoopbackClient silent(listener.port());
        QVERIFY(silent.connected());
        QVERIFY(silent.closedByPeer());
        QCOMPARE(client.socket().state(), QAbstractSocket::ConnectedState);
        (*got.value)->respond(400, "text/plain; charset=utf-8", "Invalid response");
        QVERIFY(client.closedByPeer());
        QVERIFY(client.answer.startsWith("HTTP/1.1 400 Bad Request\r\n"));
    }

    void requestsAreHandedOutInOrderOfCompletion()
    {
        LoopbackListener listener;
        listener.listen();
        LoopbackClient first(listener.port());
        LoopbackClient second(listener.port());
        QVERIFY(first.connected() && second.connected());
        QSignalSpy ready(&listener, &LoopbackListener::requestReady);
        first.send("GET /first");
        second.send("GET /second HTTP/1.1\r\n\r\n");
        // The second is complete while the first is still unfinished.
        QVERIFY(ready.wait());
        first.send(" HTTP/1.1\r\n\r\n");
        const auto a = runTask(listener.nextRequest(), 5s);
        const auto b = runTask(listener.nextRequest(), 5s);
        QVERIFY(a.ok() && b.ok());
        QCOMPARE(QString::fromStdString((*a.value)->request().path), QStringLiteral("/second"));
        QCOMPARE(QString::fromStdString((*b.value)->request().path), QStringLiteral("/first"));
    }
};

QTEST_MAIN(TestLoopbackListener)
#include "tst_loopback_listener.moc"
