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

    // The system's word of a resume (Windows) is a wake as well: delivered from the event loop,
    // not from inside the system's call, and listened for only while the watch runs.
    void systemResumeIsAWake()
    {
        struct FakeListener : ResumeEvents::Listener
        {
            bool *alive;
            explicit FakeListener(bool *a) : alive(a) { *alive = true; }
            ~FakeListener() override { *alive = false; }
        };
        std::function<void()> notify;
        bool alive = false;
        NetworkWatch watch;
        watch.setResumeSource([&](std::function<void()> onResume) -> std::unique_ptr<ResumeEvents::Listener> {
            notify = std::move(onResume);
            return std::make_unique<FakeListener>(&alive);
        });
        QSignalSpy resumes(&watch, &NetworkWatch::resumed);
        QSignalSpy wakes(&watch, &NetworkWatch::woke);
        QVERIFY(!notify);
        watch.start();
        QVERIFY(notify);
        QVERIFY(alive);

        notify();
        QCOMPARE(resumes.size(), 0); // not inside the system's call
        QTRY_COMPARE(resumes.size(), 1);
        QCOMPARE(wakes.size(), 0);

        const std::function<void()> late = notify;
        watch.stop();
        QVERIFY(!alive);
        late(); // a word that was on its way when the watch stopped
        QTest::qWait(50);
        QCOMPARE(resumes.size(), 1);

        watch.start(); // listens again
        QVERIFY(alive);
        notify();
        QTRY_COMPARE(resumes.size(), 2);
        watch.stop();
    }
};

QTEST_GUILESS_MAIN(TestNetworkWatch)
#include "tst_network_watch.moc"
