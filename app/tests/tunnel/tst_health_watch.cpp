#include "tunnel/health_watch.h"

#include <QtTest>

Q_DECLARE_METATYPE(HealthWatch::Sample)

// The watch's verdicts from a run of readings: what counts as a dead node, when the node is
// checked by hand, and what traffic or a success takes back.
class TestHealthWatch : public QObject
{
    Q_OBJECT

    using V = HealthWatch::Verdict;
    using S = HealthWatch::Sample;

private slots:
    void deadNodeByDials_data()
    {
        QTest::addColumn<S>("sample");
        QTest::addColumn<int>("verdict");
        // failedSinceOk, msSinceOk, msSinceStart
        auto s = [](quint32 failed, qint64 sinceOk, qint64 sinceStart) {
            S x;
            x.dialsOk = sinceOk >= 0 ? 5 : 0;
            x.dialsFailed = failed;
            x.failedSinceOk = failed;
            x.msSinceOk = sinceOk;
            x.msSinceStart = sinceStart;
            return x;
        };
        QTest::newRow("three failures, last success 6 s ago") << s(3, 6000, 60000) << int(V::Failing);
        QTest::newRow("three failures, success 2 s ago (a bad destination)") << s(3, 2000, 60000) << int(V::Healthy);
        QTest::newRow("two failures, no success for a minute") << s(2, 60000, 60000) << int(V::Healthy);
        QTest::newRow("never a success, started 6 s ago") << s(4, -1, 6000) << int(V::Failing);
        QTest::newRow("never a success, started 1 s ago") << s(4, -1, 1000) << int(V::Healthy);
        QTest::newRow("exactly at both limits") << s(3, 5000, 9000) << int(V::Failing);
    }
    void deadNodeByDials()
    {
        QFETCH(S, sample);
        QFETCH(int, verdict);
        HealthWatch w;
        w.reset(0);
        QCOMPARE(int(w.observe(sample, 1000)), verdict);
        if (verdict == int(V::Failing))
            QVERIFY(w.reason().contains(QString::number(sample.failedSinceOk) + QStringLiteral(" dials")));
    }

    // Checks only when idle, at most every 30 s; traffic puts the check off; two failed checks
    // (5 s apart) are a dead node, an answered one clears a failed one.
    void idleChecks()
    {
        HealthWatch w;
        w.reset(0);
        S s;
        QCOMPARE(w.observe(s, 1000), V::Healthy);
        QCOMPARE(w.observe(s, 29000), V::Healthy);
        s.bytes = 100; // traffic at 29 s
        QCOMPARE(w.observe(s, 29500), V::Healthy);
        QCOMPARE(w.observe(s, 45000), V::Healthy);
        QCOMPARE(w.observe(s, 59500), V::Check);
        QCOMPARE(w.checked(true, 60000), V::Healthy);
        QCOMPARE(w.observe(s, 70000), V::Healthy); // no check within 30 s of the last
        QCOMPARE(w.observe(s, 90000), V::Check);
        QCOMPARE(w.checked(false, 90000), V::Healthy); // one failed check is not enough
        QCOMPARE(w.observe(s, 93000), V::Healthy);
        QCOMPARE(w.observe(s, 95000), V::Check); // rechecked after 5 s
        QCOMPARE(w.checked(true, 95000), V::Healthy);
        QCOMPARE(w.observe(s, 100000), V::Healthy);
        QCOMPARE(w.observe(s, 125000), V::Check);
        QCOMPARE(w.checked(false, 125000), V::Healthy);
        QCOMPARE(w.observe(s, 130000), V::Check);
        QCOMPARE(w.checked(false, 130000), V::Failing);
        QVERIFY(w.reason().contains(QStringLiteral("2 checks")));
    }

    void activityIsDialsOrBytes()
    {
        HealthWatch w;
        w.reset(0);
        S s;
        QCOMPARE(w.observe(s, 0), V::Healthy);
        s.dialsOk = 1; // a dial without bytes yet still counts as traffic
        QCOMPARE(w.observe(s, 29000), V::Healthy);
        QCOMPARE(w.observe(s, 58000), V::Healthy);
        QCOMPARE(w.observe(s, 59000), V::Check);
    }

    void backoff()
    {
        QList<int> waits;
        for (int i = 0; i < 8; ++i)
            waits << reconnectBackoffMs(i);
        QCOMPARE(waits, (QList<int>{1000, 2000, 4000, 8000, 16000, 30000, 30000, 30000}));
    }
};

QTEST_GUILESS_MAIN(TestHealthWatch)
#include "tst_health_watch.moc"
