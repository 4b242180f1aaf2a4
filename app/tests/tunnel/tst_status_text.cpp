/*
 * Pins the exact texts of the status display: connection label, elapsed time, byte counts and
 * traffic lines. The functions under test are static and take plain values, so no tunnel is needed
 * and the tests can run in any order.
 */
#include "tunnel/status_text.h"

#include <QtTest>

class TestStatusText : public QObject
{
    Q_OBJECT
private slots:
    void labels()
    {
        QCOMPARE(StatusText::label(true, false, false), QStringLiteral("已连接"));
        QCOMPARE(StatusText::label(false, false, true), QStringLiteral("未连接"));
        QCOMPARE(StatusText::label(false, true, true), QStringLiteral("连接..."));
        // The third flag switches between two frames of the moving dots; the trailing space keeps
        // both at the same number of characters.
        QCOMPARE(StatusText::label(false, true, false), QStringLiteral("连接.. "));
        QCOMPARE(StatusText::label(true, true, true), QStringLiteral("断连..."));
        QCOMPARE(StatusText::label(true, true, false), QStringLiteral("断连.. "));
    }

    void elapsed_data()
    {
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << qint64(0) << "00:00:00";
        QTest::newRow("nine") << qint64(9) << "00:00:09";
        QTest::newRow("ten") << qint64(10) << "00:00:10";
        QTest::newRow("one hour one minute") << qint64(3661) << "01:01:01";
        QTest::newRow("a day") << qint64(86399) << "23:59:59";
        // 360000 / 3600 = 100: hours neither wrap at 24 nor stop at two digits.
        QTest::newRow("100 hours") << qint64(360000) << "100:00:00";
        QTest::newRow("clock went back") << qint64(-5) << "00:00:00";
    }

    void elapsed()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(StatusText::elapsed(seconds), text);
    }

    void byteCounts_data()
    {
        QTest::addColumn<quint64>("count");
        QTest::addColumn<QString>("text");
        QTest::newRow("zero") << quint64(0) << "0 B";
        QTest::newRow("just under a KB") << quint64(1023) << "1023 B";
        QTest::newRow("one KB") << quint64(1024) << "1.0 KB";
        QTest::newRow("one and a half KB") << quint64(1536) << "1.5 KB";
        // 1048575 / 1024 is 1023.999, which one decimal would show as 1024.0 KB; the unit has to
        // move up after rounding.
        QTest::newRow("rounds up into the next unit") << quint64(1024 * 1024 - 1) << "1.0 MB";
        QTest::newRow("100 MiB") << quint64(100) * 1024 * 1024 << "100.0 MB";
        // 256 MiB is a quarter of a GiB, hence 3.25. The cast on the first factor keeps the
        // product in 64 bits.
        QTest::newRow("GB with two decimals") << quint64(3) * 1024 * 1024 * 1024 + 256 * 1024 * 1024 << "3.25 GB";
        QTest::newRow("stops at TB") << quint64(5000) * 1024 * 1024 * 1024 * 1024 << "5000.00 TB";
    }

    void byteCounts()
    {
        QFETCH(quint64, count);
        QFETCH(QString, text);
        QCOMPARE(StatusText::bytes(count), text);
    }

    void trafficLines()
    {
        QCOMPARE(StatusText::rates(0, 1536), QStringLiteral("↑ 0 B/s  ↓ 1.5 KB/s"));
        QCOMPARE(StatusText::totals(2048, 100 * 1024 * 1024, 3), QStringLiteral("↑ 2.0 KB  ↓ 100.0 MB  连接 3"));
    }
};

QTEST_GUILESS_MAIN(TestStatusText)
#include "tst_status_text.moc"
