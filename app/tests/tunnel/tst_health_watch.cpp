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
        // Fewer failures or a recent success: the node is checked before anything is decided.
        QTest::newRow("three failures, success 2 s ago") << s(3, 2000, 60000) << int(V::Check);
        QTest::newRow("two failures, no success for a minute") << s(2, 60000, 60000) << int(V::Check);
        QTest::newRow("never a success, started 6 s ago") << s(4, -1, 6000) << int(V::Failing);
        QTest::newRow("never a success, started 1 s ago") << s(4, -1, 1000) << int(V::Check);
        QTest::newRow("no failure") << s(0, 60000, 60000) << int(V::Healthy);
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
            QVERIFY(w.reason().contains(QStringLiteral("failed dials through the node: ") + QString::number(sample.failedSinceOk)));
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

    // A failed dial gets the node checked at once (not after 30 s idle); a check that fails
    // then confirms it, one that answers lets it be until more dials fail.
    void failedDialIsCheckedAtOnce()
    {
        HealthWatch w;
        w.reset(0);
        S s;
        s.dialsOk = 4;
        s.msSinceOk = 100;
        s.msSinceStart = 60000;
        QCOMPARE(w.observe(s, 1000), V::Healthy);
        s.dialsFailed = s.failedSinceOk = 1;
        QCOMPARE(w.observe(s, 2000), V::Check);
        QCOMPARE(w.checked(true, 2000), V::Healthy);
        QCOMPARE(w.observe(s, 3000), V::Healthy); // the same failure is not looked at twice
        QCOMPARE(w.observe(s, 9000), V::Healthy);
        s.dialsFailed = s.failedSinceOk = 2;
        QCOMPARE(w.observe(s, 9000), V::Check);
        QCOMPARE(w.checked(false, 9500), V::Failing);
        QVERIFY(w.reason().contains(QStringLiteral("did not answer a check")));

        // After a success the count starts again, and a new failure is looked into again.
        w.reset(0);
        s.dialsFailed = 2;
        s.failedSinceOk = 0;
        s.dialsOk = 5;
        QCOMPARE(w.observe(s, 100), V::Healthy);
        s.failedSinceOk = 1;
        s.dialsFailed = 3;
        QCOMPARE(w.observe(s, 500), V::Check);
        QCOMPARE(w.checked(true, 500), V::Healthy);
        s.failedSinceOk = 2;
        s.dialsFailed = 4;
        QCOMPARE(w.observe(s, 1500), V::Healthy); // not within 2 s of the last check
        QCOMPARE(w.observe(s, 2600), V::Check);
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
