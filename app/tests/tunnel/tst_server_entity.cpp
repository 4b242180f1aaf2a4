/*
 * Checks how a node record becomes a ServerEntity, how it is written back, and which records are
 * refused. Fixtures go through json() into the same QVariantMap form that fromMap takes, so the
 * tests need no network. Two key sets matter here: the backend's, with names such as
 * foreignNodeIp, and the stored one that toMap writes, with foreignHost; fromMap has to read both.
 * A record that breaks the rules throws RecordError, alone or inside a list.
 */
#include "backend/json_record.h"
#include "tunnel/server_entity.h"

#include <QJsonDocument>
#include <QtTest>

namespace {
// JSON fixtures are written with single quotes to keep them readable.
QVariantMap json(const char *text)
{
    // Swaps each single quote, so a fixture value cannot hold an apostrophe. Text that does not
    // parse gives an empty map, which then looks like a record with no members.
    return QJsonDocument::fromJson(QByteArray(text).replace('\'', '"')).object().toVariantMap();
}
} // namespace

class TestServerEntity : public QObject
{
    Q_OBJECT

private slots:
    void readsBackendNode()
    {
        const ServerEntity e = ServerEntity::fromMap(json(
            "{'id':7,'group_id':['1','2'],'parent_id':null,'tags':['hk'],'serverRegion':'香港 01','rate':'1.0','nodeIp':'203.0.113.5','nodePort':'443','nodePwd':'pw-secret','show':1,'sort':3,'created_at':1700000000,'type':'trojan','countryIcon':'https://img.test/hk.png','nodeNo':'HK01','sni':'hk.test','foreignNodeIp':'198.51.100.5','foreignNodePort':'2053','foreignSni':'f.test'}"));
        QCOMPARE(e.id, 7);
        QCOMPARE(e.groupId, (QStringList{QStringLiteral("1"), QStringLiteral("2")}));
        // A member sent as null and one left out, such as updated_at below, both read as nullopt.
        QCOMPARE(e.parentId, std::nullopt);
        QCOMPARE(e.name, QStringLiteral("香港 01"));
        QCOMPARE(e.port, QStringLiteral("443"));
        QCOMPARE(e.createdAt, 1700000000);
        QCOMPARE(e.updatedAt, std::nullopt);
        // Defaults of members the backend left out.
        QCOMPARE(e.congestionStateLabel, QStringLiteral("空闲"));
        QCOMPARE(e.lastCheckAt, QStringLiteral("0"));
        QCOMPARE(e.foreignHost, QStringLiteral("198.51.100.5"));
        QCOMPARE(e.foreignPort, QStringLiteral("2053"));

        const QString line = e.toString();
        QVERIFY(line.startsWith(QStringLiteral("ServerEntity{id: 7, groupId: [1, 2], parentId: null, tags: [hk], name: 香港 01")));
        QVERIFY(line.endsWith(QStringLiteral(", foreignHost: 198.51.100.5,foreignPort: 2053,foreignSni: f.test}")));
        // The connect path writes toString() to the log, so the password must stay out of it.
        QVERIFY(!line.contains(QStringLiteral("pw-secret")));
    }

    void storedFormRoundTrips()
    {
        ServerEntity e;
        e.id = 3;
        e.name = QStringLiteral("东京");
        e.host = QStringLiteral("203.0.113.9");
        e.nodePwd = QStringLiteral("pw");
        e.foreignHost = QStringLiteral("198.51.100.9");
        e.foreignPort = QStringLiteral("8443");
        e.congestionStateLabel = QStringLiteral("繁忙");
        const QVariantMap map = e.toMap();
        QVERIFY(map.contains(QStringLiteral("foreignHost")));
        QVERIFY(!map.contains(QStringLiteral("foreignNodeIp")));
        QVERIFY(!map.contains(QStringLiteral("ping")));
        // An unset optional is written as an explicit null instead of being left out.
        QCOMPARE(map.value(QStringLiteral("parent_id")).typeId(), QMetaType::Nullptr);
        // The stored selection keeps its overseas address when read back.
        const ServerEntity back = ServerEntity::fromMap(map);
        QCOMPARE(back.foreignHost, QStringLiteral("198.51.100.9"));
        QCOMPARE(back.foreignPort, QStringLiteral("8443"));
        // Comparing the two texts covers each member that toJson writes, not just the few checked
        // above.
        QCOMPARE(back.toJson(), e.toJson());
        QVERIFY(e.toJson().startsWith(QStringLiteral("{\"id\":3,\"group_id\":[],\"parent_id\":null")));
        QCOMPARE(ServerEntity::fromJson(e.toJson()).name, QStringLiteral("东京"));
    }

    void badNodesFailTheRead_data()
    {
        QTest::addColumn<QByteArray>("node");
        QTest::newRow("no id") << QByteArray("{'serverRegion':'a'}");
        QTest::newRow("no name") << QByteArray("{'id':1}");
        QTest::newRow("null name") << QByteArray("{'id':1,'serverRegion':null}");
        // The port is text: '443' is accepted in the first test, the number 443 is refused rather
        // than converted.
        QTest::newRow("number for text") << QByteArray("{'id':1,'serverRegion':'a','nodePort':443}");
        QTest::newRow("text for integer") << QByteArray("{'id':'1','serverRegion':'a'}");
        // 1.5 must not be cut down to 1 and pass as an id.
        QTest::newRow("fractional id") << QByteArray("{'id':1.5,'serverRegion':'a'}");
        QTest::newRow("list of numbers") << QByteArray("{'id':1,'serverRegion':'a','tags':[1]}");
    }

    void badNodesFailTheRead()
    {
        QFETCH(QByteArray, node);
        QVERIFY_THROWS_EXCEPTION(RecordError, ServerEntity::fromMap(json(node.constData())));
        // The good record comes first to show that one bad entry fails the whole list and is not
        // skipped.
        const QVariantList list{json("{'id':1,'serverRegion':'ok'}"), json(node.constData())};
        QVERIFY_THROWS_EXCEPTION(RecordError, serverEntityFromList(list));
    }

    void listReader()
    {
        QCOMPARE(serverEntityFromList({}).size(), 0);
        QVERIFY_THROWS_EXCEPTION(RecordError, serverEntityFromList({QStringLiteral("x")}));
        // Valid JSON, but an array where an object is needed.
        QVERIFY_THROWS_EXCEPTION(RecordError, ServerEntity::fromJson(QStringLiteral("[1]")));
    }
};

QTEST_GUILESS_MAIN(TestServerEntity)
#include "tst_server_entity.moc"
