#include "backend/logging.h"
#include "tunnel/fenwor_ffi/config_builder.h"

#include <QtTest>

class TestConfigText : public QObject
{
    Q_OBJECT

private:
    static TunnelInputs exampleTunnel()
    {
        TunnelInputs in;
        in.address = QStringLiteral("203.0.113.7");
        in.port = QStringLiteral("2053");
        in.sni = QStringLiteral("node.example");
        in.password = QStringLiteral("node-secret");
        in.mainlandRules = true;
        in.cidrList = QStringLiteral("1.0.1.0/24;1.0.2.0/23");
        in.cnDomains = {QStringLiteral("news.example")};
        in.cnKeywords = {QStringLiteral("baidu")};
        in.myIpDomains = {QStringLiteral("ipa.example"), QStringLiteral("ipb.example")};
        in.osDomains = {QStringLiteral("video.example")};
        in.osKeywords = {QStringLiteral("google")};
        in.wsPath = QStringLiteral("/7c04e1b9d52fa38e6b10c9d74a2e5f06");
        return in;
    }

private slots:
    void relayWorkedExample()
    {
        RelayInputs in;
        in.address = QStringLiteral("198.51.100.23");
        in.port = QStringLiteral("443");
        in.password = QStringLiteral("5b1e90d7a4c2f83e6d0b97a1c4e25f8d");
        in.tlsName = QStringLiteral("relay.example");
        in.domains = {QStringLiteral("api-one.example"), QStringLiteral("api-two.example")};
        const QString expected = QStringLiteral(
            "[General]\n"
            "loglevel = info\n"
            "dns-server = 8.8.8.8, 8.8.4.4\n"
            "routing-domain-resolve = true\n"
            "socks-interface = 127.0.0.1\n"
            "socks-port = 9717\n"
            "\n"
            "[Proxy]\n"
            "TrojanWS = trojan, 198.51.100.23, 443, password = 5b1e90d7a4c2f83e6d0b97a1c4e25f8d, "
            "sni = relay.example\n"
            "Direct = direct\n"
            "\n"
            "[Proxy Group]\n"
            "Fallback = fallback, TrojanWS, check-interval = 600\n"
            "\n"
            "[Rule]\n"
            "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n"
            "DOMAIN-SUFFIX, api-one.example, Fallback\n"
            "DOMAIN-SUFFIX, api-two.example, Fallback\n"
            "FINAL, Direct\n"
            "\n");
        QCOMPARE(buildRelayConfig(in).toString(), expected);
    }

    void tunnelWorkedExample()
    {
        const QString text = buildTunnelConfig(exampleTunnel()).toString();
        const QString expected = QStringLiteral(
            "[General]\n"
            "loglevel = info\n"
            "dns-server = 8.8.8.8, 8.8.4.4\n"
            "routing-domain-resolve = true\n"
            "socks-interface = 127.0.0.1\n"
            "socks-port = 7890\n"
            "\n"
            "[Proxy]\n"
            "TrojanWS = trojan, 203.0.113.7, 2053, password = node-secret, ws = true, "
            "ws-path = /7c04e1b9d52fa38e6b10c9d74a2e5f06, sni = node.example\n"
            "Direct = direct\n"
            "\n"
            "[Proxy Group]\n"
            "Fallback = fallback, TrojanWS, check-interval = 600\n"
            "\n"
            "[Rule]\n"
            "IP-CIDR, 1.0.1.0/24;1.0.2.0/23, Direct\n"
            "DOMAIN-SUFFIX, news.example, Direct\n"
            "DOMAIN-KEYWORD, baidu, Direct\n"
            "DOMAIN-SUFFIX, ipa.example, Direct\n"
            "DOMAIN-SUFFIX, ipb.example, Direct\n"
            "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n"
            "DOMAIN-SUFFIX, video.example, Fallback\n"
            "DOMAIN-KEYWORD, google, Fallback\n"
            "FINAL, Fallback\n"
            "\n");
        QCOMPARE(text, expected);
    }

    void tunnelGlobalModeStartsWithMyIpRules()
    {
        TunnelInputs in = exampleTunnel();
        in.mainlandRules = false;
        const QString text = buildTunnelConfig(in).toString();
        QVERIFY(text.contains(QStringLiteral("[Rule]\nDOMAIN-SUFFIX, ipa.example, Direct\n"
                                             "DOMAIN-SUFFIX, ipb.example, Direct\n")));
        QVERIFY(!text.contains(QStringLiteral("1.0.1.0/24")));
        QVERIFY(!text.contains(QStringLiteral("news.example")));
    }

    void webSocketPortIsExactText_data()
    {
        QTest::addColumn<QString>("port");
        QTest::addColumn<bool>("ws");
        for (const char *p : {"2096", "2053", "2083", "8443"})
            QTest::newRow(p) << QString::fromLatin1(p) << true;
        for (const char *p : {"443", "02053", "2053 ", "8080", ""})
            QTest::newRow(p[0] ? p : "empty") << QString::fromLatin1(p) << false;
    }

    void webSocketPortIsExactText()
    {
        QFETCH(QString, port);
        QFETCH(bool, ws);
        TunnelInputs in = exampleTunnel();
        in.port = port;
        const QString line = tunnelProxies(in).first().toString();
        QCOMPARE(line.contains(QStringLiteral(", ws = true, ws-path = /7c04")), ws);
        QVERIFY(!line.contains(QStringLiteral("ws = false")));
    }

    void edgeCases_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("empty config") << Config{}.toString() << QString();

        Config emptyLists;
        emptyLists.proxies = QList<Proxy>{};
        emptyLists.proxyGroups = QList<ProxyGroup>{};
        emptyLists.rules = QList<Rule>{};
        QTest::newRow("empty lists write nothing") << emptyLists.toString() << QString();

        Proxy direct;
        direct.name = QStringLiteral("Direct");
        direct.protocol = QStringLiteral("direct");
        direct.password = QStringLiteral("x");
        direct.address = QStringLiteral("1.2.3.4");
        direct.port = QStringLiteral("1");
        QTest::newRow("direct ignores fields") << direct.toString() << QStringLiteral("Direct = direct");

        Proxy reject = direct;
        reject.protocol = QStringLiteral("reject");
        QTest::newRow("reject ignores fields") << reject.toString() << QStringLiteral("Direct = reject");

        Proxy noPort;
        noPort.name = QStringLiteral("TrojanWS");
        noPort.protocol = QStringLiteral("trojan");
        noPort.address = QStringLiteral("1.2.3.4");
        noPort.password = QStringLiteral("pw");
        QTest::newRow("address without port") << noPort.toString()
                                              << QStringLiteral("TrojanWS = trojan, password = pw");

        Proxy all = noPort;
        all.port = QStringLiteral("443");
        all.ws = false;
        all.wsPath = QStringLiteral("/p");
        all.sni = QStringLiteral("s");
        all.tlsInsecure = true;
        QTest::newRow("every field in order")
            << all.toString()
            << QStringLiteral("TrojanWS = trojan, 1.2.3.4, 443, password = pw, ws = false, "
                              "ws-path = /p, sni = s, tls-insecure = true");

        ProxyGroup group;
        group.name = QStringLiteral("Fallback");
        group.type = QStringLiteral("fallback");
        QTest::newRow("group without members")
            << group.toString() << QStringLiteral("Fallback = fallback, , check-interval = 600");

        QTest::newRow("final has no value")
            << Rule{QStringLiteral("FINAL"), std::nullopt, QStringLiteral("Direct")}.toString()
            << QStringLiteral("FINAL, Direct");
        QTest::newRow("empty value is kept")
            << Rule{QStringLiteral("DOMAIN-SUFFIX"), QString(), QStringLiteral("Direct")}.toString()
            << QStringLiteral("DOMAIN-SUFFIX, , Direct");

        General g;
        g.routingDomainResolve = false;
        g.socksPort = 1080;
        QTest::newRow("absent texts read null, no dns line")
            << g.toString()
            << QStringLiteral("[General]\nloglevel = null\nrouting-domain-resolve = false\n"
                              "socks-interface = null\nsocks-port = 1080\n");

        Config onlyRules;
        onlyRules.rules = QList<Rule>{{QStringLiteral("FINAL"), std::nullopt, QStringLiteral("Direct")}};
        QTest::newRow("last section ends with blank line")
            << onlyRules.toString() << QStringLiteral("[Rule]\nFINAL, Direct\n\n");
    }

    void edgeCases()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(text, expected);
    }

    void domainEntriesKeepOrderAndDuplicates()
    {
        TunnelInputs in = exampleTunnel();
        in.cnDomains = {QStringLiteral("b.example"), QStringLiteral("a.example"),
                        QStringLiteral("b.example"), QString()};
        const QString text = buildTunnelConfig(in).toString();
        QVERIFY(text.contains(QStringLiteral("DOMAIN-SUFFIX, b.example, Direct\n"
                                             "DOMAIN-SUFFIX, a.example, Direct\n"
                                             "DOMAIN-SUFFIX, b.example, Direct\n"
                                             "DOMAIN-SUFFIX, , Direct\n"
                                             "DOMAIN-KEYWORD, baidu, Direct\n")));
    }

    void redactionHidesPasswords()
    {
        const QString text = buildTunnelConfig(exampleTunnel()).toString();
        const QString redacted = qel::redactConfigText(text);
        QVERIFY(!redacted.contains(QStringLiteral("node-secret")));
        QVERIFY(redacted.contains(QStringLiteral("password = ***, ws = true")));
        // Everything but the password is kept, so the log still shows what runs.
        QCOMPARE(redacted.size(), text.size() - QStringLiteral("node-secret").size() + 3);
    }
};

QTEST_GUILESS_MAIN(TestConfigText)
#include "tst_config_text.moc"
