#include "backend/logging.h"
#include "tunnel/fenwor_ffi/config_builder.h"
#include "tunnel/routing_lists.h"

// The core's reader of the same text.
#include "config.h"

#include <QtTest>

namespace {

fenwor::ParseResult coreReads(const QString &text)
{
    const QByteArray utf8 = text.toUtf8();
    return fenwor::parseConfig(std::string_view(utf8.constData(), size_t(utf8.size())));
}

std::string utf8(const QString &s)
{
    return s.toStdString();
}

// A readable row name for a value that may hold control characters.
QByteArray rowName(const char *field, const QString &value)
{
    QString shown;
    for (const QChar c : value)
        shown += c.unicode() < 0x20 || c.unicode() == 0x2028 ? QStringLiteral("\\x%1").arg(c.unicode(), 2, 16, QLatin1Char('0')) : QString(c);
    return QByteArray(field) + " \"" + shown.toUtf8() + '"';
}

} // namespace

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
        // (A port that is not plain decimal is refused before the text; see hostileValuesAreRefused.)
        for (const char *p : {"443", "02053", "8080"})
            QTest::newRow(p) << QString::fromLatin1(p) << false;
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


    // Every text the builders produce is one the core takes, and the core reads back exactly the
    // values that went in (the trojan server's address, port, password, TLS name and WebSocket
    // settings, and one rule per rule record).
    void builtTextsReadBackByTheCore_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("address");
        QTest::addColumn<QString>("port");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("sni");
        QTest::addColumn<bool>("mainland");
        QTest::newRow("tunnel, smart, WebSocket port") << "tunnel" << "203.0.113.7" << "2053" << "node-secret" << "node.example" << true;
        QTest::newRow("tunnel, global, TLS port") << "tunnel" << "203.0.113.7" << "443" << "node-secret" << "node.example" << false;
        QTest::newRow("tunnel, host name, no TLS name") << "tunnel" << "node-1.example" << "8443" << "pw" << "" << false;
        QTest::newRow("tunnel, IPv6 literal") << "tunnel" << "2001:db8::7" << "443" << "pw" << "node.example" << true;
        QTest::newRow("tunnel, password with inner space and symbols") << "tunnel" << "198.51.100.1" << "65535"
                                                                       << "p w;:/@!密码" << "a_b.example." << false;
        QTest::newRow("relay") << "relay" << "198.51.100.23" << "443" << "5b1e90d7a4c2f83e6d0b97a1c4e25f8d" << "relay.example" << false;
    }

    void builtTextsReadBackByTheCore()
    {
        QFETCH(QString, kind);
        QFETCH(QString, address);
        QFETCH(QString, port);
        QFETCH(QString, password);
        QFETCH(QString, sni);
        QFETCH(bool, mainland);
        Config config;
        bool ws = false;
        if (kind == QLatin1String("relay")) {
            RelayInputs in;
            in.address = address;
            in.port = port;
            in.password = password;
            in.tlsName = sni;
            in.domains = {QStringLiteral("api-one.example"), QStringLiteral("api-two.example")};
            config = buildRelayConfig(in);
        } else {
            // The shipped routing lists, as a connect without stored lists uses them.
            TunnelInputs in = exampleTunnel();
            in.address = address;
            in.port = port;
            in.password = password;
            in.sni = sni;
            in.mainlandRules = mainland;
            in.cidrList = RoutingLists::builtinIpcn();
            in.cnDomains = RoutingLists::builtinCnDomains().split(QLatin1Char(';'));
            in.cnKeywords = RoutingLists::builtinCnDomainKeys().split(QLatin1Char(';'));
            in.osDomains = RoutingLists::builtinOsDomains().split(QLatin1Char(';'));
            in.osKeywords = RoutingLists::builtinOsDomainKeys().split(QLatin1Char(';'));
            config = buildTunnelConfig(in);
            ws = isWebSocketPort(port);
        }
        const fenwor::ParseResult read = coreReads(config.toString());
        QVERIFY2(read.config, read.error.c_str());
        const fenwor::ProxyConfig &trojan = read.config->proxies.at(0);
        QCOMPARE(trojan.kind, fenwor::ProxyConfig::Kind::Trojan);
        QCOMPARE(trojan.address, utf8(address));
        QCOMPARE(QString::number(trojan.port), port);
        QCOMPARE(trojan.password, utf8(password));
        QCOMPARE(trojan.sni, utf8(sni.isEmpty() ? address : sni));
        QCOMPARE(trojan.ws, ws);
        if (ws)
            QCOMPARE(trojan.wsPath, utf8(exampleTunnel().wsPath));
        QVERIFY(!trojan.tlsInsecure);
        QCOMPARE(read.config->proxies.size(), size_t(2));
        QCOMPARE(read.config->groups.size(), size_t(1));
        QCOMPARE(read.config->rules.size(), size_t(config.rules->size()));
        QCOMPARE(read.config->socksPort, kind == QLatin1String("relay") ? 9717 : 7890);
    }

    // A value that would end its field, add a setting or a line, or that the core would read
    // otherwise, is refused before any text is built; the message never holds the value.
    void hostileValuesAreRefused_data()
    {
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("value");
        const char *const passwords[] = {"s3cret, tls-insecure = true", "s3cret\nFINAL, Direct", "s3cret=1",
                                         "#s3cret", "", " s3cret", "s3cret ", "s3c\tret", "s3c\x01ret"};
        for (const char *v : passwords)
            QTest::newRow(rowName("password", QString::fromUtf8(v)).constData()) << "password" << QString::fromUtf8(v);
        QTest::newRow("password with a line separator") << "password" << QStringLiteral("s3c\u2028ret");
        const char *const addresses[] = {"203.0.113.7, 443, password = x", "evil host", "a..b", "-a.example",
                                         "[::1]", "fe80::1%eth0", "1.2.3.4\n", "", "a/b"};
        for (const char *v : addresses)
            QTest::newRow(rowName("address", QString::fromUtf8(v)).constData()) << "address" << QString::fromUtf8(v);
        for (const char *v : {"0", "65536", "443\n", "44 3", "+443", "", "null", "443, tls-insecure = true"})
            QTest::newRow(rowName("port", QString::fromUtf8(v)).constData()) << "port" << QString::fromUtf8(v);
        for (const char *v : {"node.example, tls-insecure = true", "a/b", "node example", "node.example\n"})
            QTest::newRow(rowName("sni", QString::fromUtf8(v)).constData()) << "sni" << QString::fromUtf8(v);
        for (const char *v : {"/p, tls-insecure = true", "/a b", "/p\n", ""})
            QTest::newRow(rowName("ws-path", QString::fromUtf8(v)).constData()) << "wsPath" << QString::fromUtf8(v);
        QTest::newRow("relay endpoint address") << "relay address" << QStringLiteral("198.51.100.23, 443, password = x");
        QTest::newRow("relay endpoint port") << "relay port" << QStringLiteral("443\r");
    }

    void hostileValuesAreRefused()
    {
        QFETCH(QString, field);
        QFETCH(QString, value);
        TunnelInputs in = exampleTunnel(); // port 2053: the WebSocket path goes in too
        RelayInputs relay;
        relay.address = QStringLiteral("198.51.100.23");
        relay.port = QStringLiteral("443");
        relay.password = QStringLiteral("relay-pw");
        relay.tlsName = QStringLiteral("relay.example");
        if (field == QLatin1String("password"))
            in.password = value;
        else if (field == QLatin1String("address"))
            in.address = value;
        else if (field == QLatin1String("port"))
            in.port = value;
        else if (field == QLatin1String("sni"))
            in.sni = value;
        else if (field == QLatin1String("wsPath"))
            in.wsPath = value;
        else if (field == QLatin1String("relay address"))
            relay.address = value;
        else
            relay.port = value;

        const bool isRelay = field.startsWith(QLatin1String("relay"));
        try {
            if (isRelay)
                buildRelayConfig(relay);
            else
                buildTunnelConfig(in);
            QFAIL("the value went into the text");
        } catch (const ConfigValueError &e) {
            const QString message = QString::fromUtf8(e.what());
            QVERIFY2(value.isEmpty() || !message.contains(value), qPrintable(message));
            QVERIFY2(!message.contains(QLatin1String("s3c")), qPrintable(message));
        }
    }

    // Why the check matters: the same password pasted in unchecked makes the core drop the
    // certificate check of the node.
    void unchecked_passwordTurnsCertificateChecksOff()
    {
        Proxy raw = tunnelProxies(exampleTunnel()).first();
        raw.password = QStringLiteral("s3cret, tls-insecure = true");
        Config config = buildTunnelConfig(exampleTunnel());
        (*config.proxies)[0] = raw;
        const fenwor::ParseResult read = coreReads(config.toString());
        QVERIFY(read.config);
        QVERIFY(read.config->proxies.at(0).tlsInsecure);
        QCOMPARE(read.config->proxies.at(0).password, std::string("s3cret"));
    }

    void redactionCoversWholeValues()
    {
        const Config config = buildTunnelConfig(exampleTunnel());
        // From the records: exactly the password goes, the rest of the line stays.
        const QString fromRecords = redactedText(config);
        QCOMPARE(fromRecords, config.toString().replace(QStringLiteral("node-secret"), QStringLiteral("***")));
        // From a text: the whole value whatever it holds, so everything to the end of the line.
        const QString raw = QStringLiteral("TrojanWS = trojan, 1.2.3.4, 443, password = a, b = c, sni = x\nDirect = direct\n");
        QCOMPARE(qel::redactConfigText(raw),
                 QStringLiteral("TrojanWS = trojan, 1.2.3.4, 443, password = ***\nDirect = direct\n"));
    }
};

QTEST_GUILESS_MAIN(TestConfigText)
#include "tst_config_text.moc"
