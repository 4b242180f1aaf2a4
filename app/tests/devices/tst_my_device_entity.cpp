/*
 * Checks how device records are turned from maps and JSON text into MyDeviceEntity and back,
 * without a server. One complete record is read, written and read again, and a table of faulty
 * lists then shows what the reader rejects. Each faulty list must end in RecordError.
 */
#include "devices/my_device_entity.h"
#include "backend/record_reader.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// JSON fixtures are written with single quotes to keep them readable.
QVariant json(const char *text)
{
    // Each apostrophe is replaced, so a fixture value cannot contain one. The result stays a
    // QVariant so that callers can take an object with toMap() or an array with toList().
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).toVariant();
}

const char *kDevice = "{'id':7,'deviceId':'abc','deviceName':'desk','deviceModel':'Windows',"
                      "'createTime':'2026-12-01 10:00:00','updateTime':'2026-12-15 09:00:00'}";
} // namespace

class TestMyDeviceEntity : public QObject
{
    Q_OBJECT

private slots:
    void readsAndWritesInOrder()
    {
        const MyDeviceEntity d = MyDeviceEntity::fromMap(json(kDevice).toMap());
        QCOMPARE(d.id, 7);
        QCOMPARE(d.deviceName, QStringLiteral("desk"));
        QCOMPARE(d.updateTime, QStringLiteral("2026-12-15 09:00:00"));
        // Comparing whole entities also covers the members that are not checked one by one above.
        QCOMPARE(MyDeviceEntity::fromMap(d.toMap()), d);
        // The exact text pins the member order. A QJsonObject would sort its keys and put
        // createTime first, so toJson() cannot simply be replaced by one.
        QCOMPARE(d.toJson(), QStringLiteral("{\"id\":7,\"deviceId\":\"abc\",\"deviceName\":\"desk\","
                                            "\"deviceModel\":\"Windows\",\"createTime\":\"2026-12-01 10:00:00\","
                                            "\"updateTime\":\"2026-12-15 09:00:00\"}"));
        // Joins two one-element lists, so that the check on position 1 shows that the order of the
        // input is kept.
        const auto list = myDeviceEntityFromList(json("[{'id':1,'deviceId':'a','deviceName':'n','deviceModel':'m',"
                                                      "'createTime':'c','updateTime':'u'}]").toList()
                                                 + QVariantList{json(kDevice)});
        QCOMPARE(list.size(), 2);
        QCOMPARE(list.at(1), d);
        // An empty list is a valid answer and not an error.
        QVERIFY(myDeviceEntityFromList({}).isEmpty());
    }

    // One bad element fails the whole list: no half lists, no half records.
    void badListsFail_data()
    {
        QTest::addColumn<QByteArray>("list");
        // The text '7' is not converted to a number, even though it looks like one.
        QTest::newRow("text id") << QByteArray("[{'id':'7','deviceId':'a','deviceName':'n','deviceModel':'m','createTime':'c','updateTime':'u'}]");
        QTest::newRow("number name") << QByteArray("[{'id':7,'deviceId':'a','deviceName':3,'deviceModel':'m','createTime':'c','updateTime':'u'}]");
        QTest::newRow("missing updateTime") << QByteArray("[{'id':7,'deviceId':'a','deviceName':'n','deviceModel':'m','createTime':'c'}]");
        QTest::newRow("null deviceId") << QByteArray("[{'id':7,'deviceId':null,'deviceName':'n','deviceModel':'m','createTime':'c','updateTime':'u'}]");
        // A bare number must raise the error instead of being skipped or read as an empty record.
        QTest::newRow("element not an object") << QByteArray("[1]");
        // The first record is complete, so this row fails if the reader returns what it had
        // gathered before the error.
        QTest::newRow("good then bad") << QByteArray("[{'id':1,'deviceId':'a','deviceName':'n','deviceModel':'m','createTime':'c','updateTime':'u'},{'id':2}]");
    }

    void badListsFail()
    {
        QFETCH(QByteArray, list);
        // A fixture that does not parse becomes an empty list, which throws nothing, so a typo in
        // a row fails the test instead of passing unnoticed.
        QVERIFY_THROWS_EXCEPTION(RecordError, myDeviceEntityFromList(json(list.constData()).toList()));
    }
};

QTEST_GUILESS_MAIN(TestMyDeviceEntity)
#include "tst_my_device_entity.moc"
