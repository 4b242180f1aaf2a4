#include "tunnel/network_watch.h"

#include <QtTest>

// A wake from sleep is the wall clock running ahead of the monotonic one between two readings;
// a small step (an NTP correction) or a step back is not.
class TestNetworkWatch : public QObject
{
    Q_OBJECT

private slots:
    void wakeIsAClockJump_data()
    {
        QTest::addColumn<qint64>("stepMs");
        QTest::addColumn<bool>("woke");
        QTest::newRow("none") << qint64(0) << false;
        QTest::newRow("NTP correction of 3 s") << qint64(3000) << false;
        QTest::newRow("clock set back an hour") << qint64(-3600000) << false;
        QTest::newRow("slept 20 s") << qint64(20000) << true;
        QTest::newRow("slept an hour") << qint64(3600000) << true;
    }
    void wakeIsAClockJump()
    {
        QFETCH(qint64, stepMs);
        QFETCH(bool, woke);
        qint64 offset = 0;
        NetworkWatch watch;
        watch.setWallClock([&offset] { return QDateTime::currentMSecsSinceEpoch() + offset; });
        QSignalSpy wakes(&watch, &NetworkWatch::woke);
        watch.start();
        QTest::qWait(NetworkWatch::kPollMs + 300); // one reading on the real clock
        offset = stepMs;
        QTest::qWait(2 * NetworkWatch::kPollMs + 300);
        QCOMPARE(wakes.size(), woke ? 1 : 0);
        if (woke)
            QVERIFY(qAbs(wakes.at(0).at(0).toLongLong() - stepMs) < 1000);
        watch.stop();
        offset += 60000;
        QTest::qWait(NetworkWatch::kPollMs + 300);
        QCOMPARE(wakes.size(), woke ? 1 : 0); // stopped: no readings
    }
};

QTEST_GUILESS_MAIN(TestNetworkWatch)
#include "tst_network_watch.moc"
