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
        QTest::newRow("100 hours") << qint64(360000) << "100:00:00";
        QTest::newRow("clock went back") << qint64(-5) << "00:00:00";
    }

    void elapsed()
    {
        QFETCH(qint64, seconds);
        QFETCH(QString, text);
        QCOMPARE(StatusText::elapsed(seconds), text);
    }
};

QTEST_GUILESS_MAIN(TestStatusText)
#include "tst_status_text.moc"
