/*
 * Checks how routing lists are parsed, matched and validated: the built-in lists, an address
 * turned into a string of bits, that address tested against CIDR blocks, and the syntax of lists
 * and relay endpoints. Matching and validation differ in strictness: isIpInCidr() passes over an
 * entry it cannot use and goes on, while isCidrList() refuses the whole list for one bad entry.
 * Only the last test touches the preference store, by way of ProxyService::storeRelayList(), and
 * it points the data directory at a temporary one first.
 */
#include "backend/shared_preferences_util.h"
#include "tunnel/proxy_service.h"
#include "tunnel/routing_lists.h"

#include "support/await_task.h"

#include "support/log_capture.h"

#include <QTemporaryDir>
#include <QtTest>

class TestRoutingLists : public QObject
{
    Q_OBJECT

private slots:
    void builtinLists()
    {
        const QString ipcn = RoutingLists::builtinIpcn();
        QVERIFY(ipcn.startsWith(QStringLiteral("1.0.1.0/24;1.0.2.0/23;1.0.8.0/21;1.0.32.0/19")));
        // IPv4 blocks first, then IPv6.
        const QStringList blocks = ipcn.split(QLatin1Char(';'));
        const auto firstV6 = std::find_if(blocks.begin(), blocks.end(),
                                          [](const QString &b) { return b.contains(QLatin1Char(':')); });
        // Checked first, because none_of() over an empty range is true and would prove nothing
        // about the order.
        QVERIFY(firstV6 != blocks.end());
        QVERIFY(std::none_of(firstV6, blocks.end(),
                             [](const QString &b) { return b.contains(QLatin1Char('.')); }));
        QCOMPARE(RoutingLists::builtinCnDomainKeys().split(QLatin1Char(';')).size(), 27);
        QCOMPARE(RoutingLists::builtinOsDomainKeys(),
                 QStringLiteral("google;youtube;yahoo;whatsapp;instagram;facebook;pornhub;gmail;"
                                "github;twitter;wikipedia;reddit"));
        const QStringList cn = RoutingLists::builtinCnDomains().split(QLatin1Char(';'));
        // 107 entries but 104 different ones: the list contains repeats. Removing them, or adding
        // a domain, means changing these counts as well.
        QCOMPARE(cn.size(), 107);
        QCOMPARE(QSet<QString>(cn.begin(), cn.end()).size(), 104);
        QCOMPARE(RoutingLists::builtinOsDomains().split(QLatin1Char(';')).size(), 33);
    }

    void bits_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<int>("family");
        QTest::addColumn<QString>("bits"); // empty: not an address of that family
        // Each part becomes eight bits: 1 is 00000001, 0 is 00000000, 1 is 00000001 and 5 is
        // 00000101, 32 bits in all.
        QTest::newRow("v4") << "1.0.1.5" << 4 << "00000001000000000000000100000101";
        // 256 needs nine bits, so the whole address is refused rather than wrapped to 0.
        QTest::newRow("v4 part too big") << "1.0.256.5" << 4 << "";
        QTest::newRow("v4 letters") << "1.0.x.5" << 4 << "";
        QTest::newRow("v4 three parts") << "1.0.1" << 4 << "";
        QTest::newRow("v4 as v6") << "1.0.1.5" << 6 << "";
        // 2001 gives 0010000000000001 and 250, padded to 0250, starts with 000000100101. Those 28
        // bits and 100 zeros make 128, so both the short group and the "::" are filled out.
        QTest::newRow("v6 expanded")
            << "2001:250::" << 6
            << QStringLiteral("0010000000000001000000100101") + QString(100, QLatin1Char('0'));
    }

    void bits()
    {
        QFETCH(QString, ip);
        QFETCH(int, family);
        QFETCH(QString, bits);
        // nullopt and an empty string compare as equal here; the table uses the empty string for a
        // refused address.
        QCOMPARE(ipToBinStr(ip, family).value_or(QString()), bits);
    }

    void cidrTest_data()
    {
        QTest::addColumn<QString>("ip");
        QTest::addColumn<QString>("list");
        QTest::addColumn<int>("family");
        QTest::addColumn<bool>("inside");
        const QString builtin = RoutingLists::builtinIpcn();
        QTest::newRow("first block") << "1.0.1.5" << builtin << 4 << true;
        QTest::newRow("public resolver outside") << "8.8.8.8" << builtin << 4 << false;
        QTest::newRow("v6 in a mainland block") << "2001:250:1::1" << builtin << 6 << true;
        QTest::newRow("v6 outside") << "2606:4700::1111" << builtin << 6 << false;
        // An IPv4 address has no 33rd bit, so the first entry is skipped. The second compares 16
        // bits, the "1.2" part, and matches.
        QTest::newRow("bad prefix passed over") << "1.2.3.4" << "1.2.3.0/33;1.2.0.0/16" << 4 << true;
        QTest::newRow("entry without slash passed over") << "1.2.3.4" << "1.2.3.0;1.2.3.0/24" << 4 << true;
        QTest::newRow("other family passed over") << "1.2.3.4" << "2001:db8::/32;1.2.3.0/24" << 4 << true;
        // A prefix of 0 compares no bits, so nothing can differ.
        QTest::newRow("zero prefix matches all") << "9.9.9.9" << "0.0.0.0/0" << 4 << true;
        QTest::newRow("empty list") << "1.0.1.5" << "" << 4 << false;
        // The function does not trim, so the caller has to do it before asking.
        QTest::newRow("untrimmed address is no address") << "1.0.1.5\n" << builtin << 4 << false;
        QTest::newRow("/32 exact") << "10.1.2.3" << "10.1.2.3/32" << 4 << true;
        // The last parts, 00000011 and 00000100, first differ in bit 30, so a /29 would still hold
        // both addresses while a /32 does not.
        QTest::newRow("/32 neighbour") << "10.1.2.4" << "10.1.2.3/32" << 4 << false;
    }

    void cidrTest()
    {
        QFETCH(QString, ip);
        QFETCH(QString, list);
        QFETCH(int, family);
        QFETCH(bool, inside);
        QCOMPARE(isIpInCidr(ip, list, family), inside);
    }

    void matchIsLogged()
    {
        LogCapture logs;
        QVERIFY(isIpInCidr(QStringLiteral("1.0.2.9"), QStringLiteral("1.0.1.0/24;1.0.2.0/23"), 4));
        QVERIFY(logs.contains(QStringLiteral("4strBinIp:00000001000000000000001000001001")));
        QVERIFY(logs.contains(QStringLiteral("strBinCidr len:  23")));
    }

    void cidrListSyntax_data()
    {
        QTest::addColumn<QString>("list");
        QTest::addColumn<bool>("whole");
        const QString builtin = RoutingLists::builtinIpcn();
        QTest::newRow("built-in list") << builtin << true;
        QTest::newRow("trailing line break") << builtin + QStringLiteral("\r\n") << true;
        QTest::newRow("v4 and v6") << "1.0.1.0/24;2001:250::/35;0.0.0.0/0;::/0" << true;
        // The added ";1.2." makes the end broken wherever the halfway cut happens to fall, even
        // right after a whole block.
        QTest::newRow("cut off mid block") << builtin.left(builtin.size() / 2) + QStringLiteral(";1.2.") << false;
        QTest::newRow("cut off before the prefix") << "1.0.1.0/24;1.0.2.0/" << false;
        QTest::newRow("empty entry") << "1.0.1.0/24;;1.0.2.0/23" << false;
        QTest::newRow("trailing separator") << "1.0.1.0/24;" << false;
        QTest::newRow("no prefix") << "1.0.1.0" << false;
        QTest::newRow("v4 prefix too long") << "1.2.3.0/33" << false;
        QTest::newRow("v6 prefix too long") << "2001:db8::/129" << false;
        // Number parsers such as QString::toInt() accept a leading plus, so conversion alone would
        // let this through.
        QTest::newRow("signed prefix") << "1.2.3.0/+8" << false;
        QTest::newRow("short v4") << "1.2.3/24" << false;
        QTest::newRow("an HTML page") << "<html><body>blocked</body></html>" << false;
        // An empty list is refused here, whereas isIpInCidr() takes one and finds no match.
        QTest::newRow("empty") << "" << false;
    }
    void cidrListSyntax()
    {
        QFETCH(QString, list);
        QFETCH(bool, whole);
        QCOMPARE(isCidrList(list), whole);
    }

    void relayList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("a");
        QTest::addColumn<QString>("b"); // "-" when there is no second field
        QTest::newRow("two endpoints") << "r1.example:443|r2.example:8443" << "r1.example:443" << "r2.example:8443";
        // Line breaks are dropped wherever they stand, even inside a name or a port: "84\n43"
        // becomes 8443.
        QTest::newRow("line breaks anywhere") << "r1.exa\r\nmple:443\n|r2.example:84\n43\r\n"
                                              << "r1.example:443" << "r2.example:8443";
        QTest::newRow("one field") << "r1.example:443\r\n" << "r1.example:443" << "-";
        // A separator with nothing after it gives an empty second endpoint, while no separator
        // gives none. The "-" in the row above keeps the two apart.
        QTest::newRow("empty second field") << "r1.example:443|" << "r1.example:443" << "";
        QTest::newRow("extra fields ignored") << "a:1|b:2|c:3" << "a:1" << "b:2";
    }
    void relayList()
    {
        QFETCH(QString, text);
        QFETCH(QString, a);
        QFETCH(QString, b);
        const RelayList list = parseRelayList(text);
        QCOMPARE(list.endpointA, a);
        QCOMPARE(list.endpointB.value_or(QStringLiteral("-")), b);
    }

    void relayEndpoint_data()
    {
        QTest::addColumn<QString>("endpoint");
        QTest::addColumn<bool>("valid");
        QTest::newRow("name") << "r1.example:443" << true;
        QTest::newRow("address") << "127.0.0.1:9443" << true;
        // 65535 is the highest port accepted; the rows below refuse 0 and 65536, the values just
        // outside the range.
        QTest::newRow("dashes inside") << "relay-a.qel.test:65535" << true;
        QTest::newRow("no port") << "r1.example" << false;
        QTest::newRow("empty port") << "r1.example:" << false;
        QTest::newRow("port 0") << "r1.example:0" << false;
        QTest::newRow("port too big") << "r1.example:65536" << false;
        QTest::newRow("signed port") << "r1.example:+443" << false;
        QTest::newRow("no host") << ":443" << false;
        QTest::newRow("second colon") << "r1.example:443:1" << false;
        QTest::newRow("space in host") << "r1 .example:443" << false;
        // A host with a line break in it could add a line of its own to any text it is written
        // into.
        QTest::newRow("config text in host") << "x\npassword = y:443" << false;
        QTest::newRow("quote") << "r1\".example:443" << false;
        QTest::newRow("empty label") << "r1..example:443" << false;
        QTest::newRow("leading dash") << "-r1.example:443" << false;
        QTest::newRow("non-ASCII") << QStringLiteral("中继.example:443") << false;
        QTest::newRow("empty") << "" << false;
    }
    void relayEndpoint()
    {
        QFETCH(QString, endpoint);
        QFETCH(bool, valid);
        QCOMPARE(isRelayEndpoint(endpoint), valid);
    }

    // A relay list with a bad endpoint anywhere stores none of it; a good one stores both.
    void relayListIsCheckedBeforeItIsStored_data()
    {
        QTest::addColumn<QString>("text");
        // The first endpoint is good, so storing each one as it is parsed would already have
        // replaced the first key.
        QTest::newRow("second endpoint broken") << "r1.example:443|r2.example";
        QTest::newRow("first endpoint broken") << "r1 example:443|r2.example:8443";
        QTest::newRow("one field") << "r1.example:443";
        QTest::newRow("an error page") << "<html>502 Bad Gateway</html>";
    }
    void relayListIsCheckedBeforeItIsStored()
    {
        QFETCH(QString, text);
        // Each row gets its own data directory, set before the store is reset, so nothing stored
        // by the row before is read back.
        QTemporaryDir profile;
        qputenv("XDG_DATA_HOME", profile.path().toUtf8());
        QCoreApplication::setApplicationName(QStringLiteral("Qel"));
        SharedPreferencesUtil &store = SharedPreferencesUtil::getInstance();
        store.resetForTests();
        const QString a = QStringLiteral("QEL_SEVER_NODE_PROXY");
        const QString b = QStringLiteral("QEL_SEVER_NODES_PROXY_B");
        // Both keys get a value first: a refused list must leave the old endpoints in place, not
        // just store nothing new.
        QVERIFY(awaitTask(store.setString(a, QStringLiteral("kept-a.example:443"))));
        QVERIFY(awaitTask(store.setString(b, QStringLiteral("kept-b.example:443"))));
        bool refused = false;
        // The refusal arrives as an exception that awaitTask() passes on to the caller.
        try {
            awaitTask(ProxyService::storeRelayList(text));
        } catch (const std::exception &) {
            refused = true;
        }
        QVERIFY(refused);
        QCOMPARE(awaitTask(store.getString(a)), QStringLiteral("kept-a.example:443"));
        QCOMPARE(awaitTask(store.getString(b)), QStringLiteral("kept-b.example:443"));

        // The good list runs in the same store after the refusal, which shows that a refused list
        // does not block the next one. Its trailing line break is not stored.
        const RelayList good = awaitTask(ProxyService::storeRelayList(QStringLiteral("n1.example:443|n2.example:8443\n")));
        QCOMPARE(good.endpointA, QStringLiteral("n1.example:443"));
        QCOMPARE(awaitTask(store.getString(b)), QStringLiteral("n2.example:8443"));
        // The singleton outlives this row while the temporary directory is deleted on return, so
        // the store is reset before that.
        store.resetForTests();
    }
};

QTEST_GUILESS_MAIN(TestRoutingLists)
#include "tst_routing_lists.moc"
