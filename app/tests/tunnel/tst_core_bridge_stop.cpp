#include "tunnel/core_worker.h"

#include "support/await_task.h"

#include <QSignalSpy>
#include <QTimer>
#include <QtTest>

// The UI's stop call against a core whose stop takes most of a second: the event loop keeps
// running meanwhile, and the result is the core's. The library is a stand-in named by
// QEL_FENWOR_LIBRARY (see tests.cmake).
class TestCoreBridgeStop : public QObject
{
    Q_OBJECT

private slots:
    void stopLeavesTheEventLoopRunning_data()
    {
        QTest::addColumn<int>("entry");
        QTest::addColumn<int>("id");
        QTest::newRow("tunnel") << int(CoreEntry::ProxyStart) << int(TUNNEL_RUNTIME_ID);
        QTest::newRow("relay") << int(CoreEntry::FenworRunWithConfigString) << int(RELAY_RUNTIME_ID);
    }
    void stopLeavesTheEventLoopRunning()
    {
        QFETCH(int, entry);
        QFETCH(int, id);
        const auto e = CoreEntry(entry);
        QPointer<CoreWorker> worker = awaitTask(CoreBridge::startCoreWorker(e, quint16(id), "text"));
        QVERIFY(worker);
        QSignalSpy ended(worker.data(), &CoreWorker::startReturned);
        QTest::qWait(100); // the worker is inside the start call by now

        int ticks = 0;
        QTimer ticker;
        connect(&ticker, &QTimer::timeout, this, [&] { ++ticks; });
        ticker.start(20);
        QVERIFY(awaitTask(CoreBridge::stopCoreAsync(e, quint16(id))));
        ticker.stop();
        QVERIFY2(ticks >= 3, qPrintable(QStringLiteral("the event loop ran %1 times").arg(ticks)));
        QTRY_COMPARE(ended.count(), 1);

        // Not running any more: the core says so, and nothing hangs.
        QVERIFY(!awaitTask(CoreBridge::stopCoreAsync(e, quint16(id))));
    }
};

QTEST_GUILESS_MAIN(TestCoreBridgeStop)
#include "tst_core_bridge_stop.moc"
