#include "tunnel/core_ready.h"
#include "tunnel/core_worker.h"
#include "tunnel/fenwor_library.h"
#include "tunnel/fenwor_ffi/config_builder.h"

#include "support/await_task.h"
#include "support/log_capture.h"

#include <QNetworkProxy>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

// Drives the real core library through the bridge: a worker thread per instance, the text
// handed over once, stops from the main thread.
class TestCoreBridge : public QObject
{
    Q_OBJECT

    static quint16 freePort()
    {
        QTcpServer s;
        s.listen(QHostAddress::LocalHost, 0);
        return s.serverPort();
    }

    static QByteArray directConfig(quint16 socksPort)
    {
        Config c;
        c.general = coreGeneral(socksPort);
        c.general->dnsServer.reset();
        Proxy direct;
        direct.name = QStringLiteral("Direct");
        direct.protocol = QStringLiteral("direct");
        c.proxies = QList<Proxy>{direct};
        c.rules = QList<Rule>{{QStringLiteral("FINAL"), std::nullopt, QStringLiteral("Direct")}};
        return c.toString().toUtf8();
    }

    // Sends a line through the SOCKS5 port to a local target and returns what the target got.
    static QByteArray roundTrip(quint16 socksPort, const QByteArray &payload)
    {
        QTcpServer target;
        target.listen(QHostAddress::LocalHost, 0);
        QTcpSocket client;
        client.setProxy(QNetworkProxy(QNetworkProxy::Socks5Proxy, QStringLiteral("127.0.0.1"), socksPort));
        client.connectToHost(QStringLiteral("127.0.0.1"), target.serverPort());
        if (!client.waitForConnected(5000))
            return "connect failed: " + client.errorString().toUtf8();
        client.write(payload);
        client.flush();
        if (!target.waitForNewConnection(5000))
            return "no connection at target";
        QTcpSocket *in = target.nextPendingConnection();
        QByteArray got;
        QElapsedTimer t;
        t.start();
        while (got.size() < payload.size() && t.elapsed() < 5000) {
            in->waitForReadyRead(200);
            got += in->readAll();
        }
        return got;
    }

    static bool waitForPort(quint16 port)
    {
        for (int i = 0; i < 50; ++i) {
            QTcpSocket s;
            s.connectToHost(QStringLiteral("127.0.0.1"), port);
            if (s.waitForConnected(100))
                return true;
            QTest::qWait(50);
        }
        return false;
    }

private slots:
    void missingLibraryIsAClearError()
    {
        qputenv("QEL_FENWOR_LIBRARY", "/nonexistent/libfenwor.so");
        QVERIFY_THROWS_EXCEPTION(CoreLibraryError, FenworLibrary::get());
        QVERIFY_THROWS_EXCEPTION(CoreLibraryError,
                                 awaitTask(CoreBridge::startCoreWorker(CoreEntry::ProxyStart, 1, "x")));
        qunsetenv("QEL_FENWOR_LIBRARY");
        QCoreApplication::setApplicationName(QStringLiteral("tst_core_bridge"));
    }

    void runsAndStopsBothInstances()
    {
        LogCapture logs;
        const quint16 tunnelPort = freePort();
        const quint16 relayPort = freePort();
        QPointer<CoreWorker> tunnel = awaitTask(CoreBridge::startCoreWorker(
            CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID, directConfig(tunnelPort)));
        QPointer<CoreWorker> relay = awaitTask(CoreBridge::startCoreWorker(
            CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID, directConfig(relayPort)));
        QVERIFY(tunnel && relay);
        QVERIFY(waitForPort(tunnelPort));
        QVERIFY(waitForPort(relayPort));
        QCOMPARE(roundTrip(tunnelPort, "through the tunnel\n"), QByteArray("through the tunnel\n"));
        QCOMPARE(roundTrip(relayPort, "through the relay\n"), QByteArray("through the relay\n"));

        QSignalSpy tunnelEnded(tunnel.data(), &CoreWorker::startReturned);
        QVERIFY(CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID));
        QTRY_COMPARE_WITH_TIMEOUT(tunnelEnded.count(), 1, 3000);
        QCOMPARE(tunnelEnded.first().first().toLongLong(), 0);
        // The relay keeps running while the tunnel is gone.
        QCOMPARE(roundTrip(relayPort, "still here\n"), QByteArray("still here\n"));
        QTRY_VERIFY(tunnel.isNull()); // the worker cleans itself up

        // Stopping what is not running is harmless.
        QVERIFY(!CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID));

        // The same id starts again on the same port right after its stop.
        tunnel = awaitTask(CoreBridge::startCoreWorker(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID,
                                                       directConfig(tunnelPort)));
        QVERIFY(waitForPort(tunnelPort));
        QCOMPARE(roundTrip(tunnelPort, "again\n"), QByteArray("again\n"));

        QVERIFY(CoreBridge::stopCore(CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID));
        QVERIFY(CoreBridge::stopCore(CoreEntry::FenworRunWithConfigString, RELAY_RUNTIME_ID));
        QTRY_VERIFY(tunnel.isNull() && relay.isNull());
        QVERIFY(logs.contains(QStringLiteral("doWork begin")));
        QVERIFY(logs.contains(QStringLiteral("doWork end")));
    }

    void badTextEndsTheWorkerAtOnce()
    {
        // The worker may be gone before this thread looks: its own last line tells the result.
        LogCapture logs;
        QPointer<CoreWorker> worker = awaitTask(CoreBridge::startCoreWorker(
            CoreEntry::ProxyStart, TUNNEL_RUNTIME_ID, "[General]\nsocks-port = not-a-port\n"));
        QTRY_VERIFY_WITH_TIMEOUT(logs.contains(QStringLiteral("doWork end")), 3000);
        QVERIFY2(logs.contains(QStringLiteral("result -")), qPrintable(logs.lines().join(QLatin1Char('\n'))));
        QTRY_VERIFY(worker.isNull());
    }

    // A start is over once its own instance accepts connections. A port that another program
    // held before the start proves nothing: the refused start ends the wait instead.
    void readinessIsTheStartedInstanceListening()
    {
        const QString host = QStringLiteral("127.0.0.1");
        const quint16 port = freePort();
        QVERIFY(!awaitTask(portListening(host, port)));
        QPointer<CoreWorker> worker = awaitTask(CoreBridge::startCoreWorker(CoreEntry::ProxyStart, 901, directConfig(port)));
        QVERIFY(awaitTask(waitForCoreListening(worker, host, port, false, 5000)));
        QVERIFY(worker && !worker->result());
        QCOMPARE(roundTrip(port, "ping\n"), QByteArray("ping\n"));
        // Another port of the same running instance never opens: the bound ends that wait.
        QVERIFY(!awaitTask(waitForCoreListening(worker, host, freePort(), false, 100)));
        QVERIFY(!awaitTask(waitForCoreEnded(worker, 50)));
        QVERIFY(CoreBridge::stopCore(CoreEntry::ProxyStart, 901));
        QVERIFY(awaitTask(waitForCoreEnded(worker, 5000)));
        QVERIFY(!awaitTask(portListening(host, port)));

        QTcpServer other;
        QVERIFY(other.listen(QHostAddress::LocalHost, 0));
        const quint16 held = other.serverPort();
        QVERIFY(awaitTask(portListening(host, held)));
        worker = awaitTask(CoreBridge::startCoreWorker(CoreEntry::ProxyStart, 902, directConfig(held)));
        QVERIFY(!awaitTask(waitForCoreListening(worker, host, held, true, 5000)));
        QVERIFY(!worker || worker->result() == qint64(-3)); // it could not bind
        QVERIFY(!CoreBridge::stopCore(CoreEntry::ProxyStart, 902)); // and does not run
    }
};

QTEST_GUILESS_MAIN(TestCoreBridge)
#include "tst_core_bridge.moc"
