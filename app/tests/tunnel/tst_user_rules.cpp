/*
 * Checks how a routing rule typed by the user is normalised, stored and merged into the tunnel's
 * config text. UserRules::check turns typed text into a rule or an error message, toConfigRules
 * converts accepted rules for TunnelInputs::userRules, and buildTunnelConfig renders the text.
 * That text is compared line by line or by digest, and also handed to fenwor::parseConfig, so
 * builder and core must agree on its meaning. Tests share no state: those that build a config
 * start from fresh inputs made by shippedInputs.
 */
#include "backend/record_reader.h"
#include "tunnel/fenwor_ffi/config_builder.h"
#include "tunnel/routing_lists.h"
#include "tunnel/user_rules.h"

// The core's reader of the same text.
#include "config.h"

#include <QCryptographicHash>
#include <QtTest>

namespace {

// A node and the shipped lists, as a connect builds them.
TunnelInputs shippedInputs(bool mainland)
{
    // The digests in withoutUserRulesTheTextIsTodays cover text built from these inputs, so
    // changing a value that reaches the text, or a built-in list, makes them fail.
    TunnelInputs in;
    in.address = QStringLiteral("203.0.113.7");
    in.port = QStringLiteral("2053");
    in.sni = QStringLiteral("node.example");
    in.password = QStringLiteral("node-secret");
    // This flag is the only difference between the two modes; the lists below are filled in either
    // way, and it is up to the builder what it does with them.
    in.mainlandRules = mainland;
    in.cidrList = RoutingLists::builtinIpcn();
    // The domain and keyword lists are split into entries, while cidrList stays one string. The
    // split keeps empty parts, so a trailing semicolon in a list would give an empty entry.
    in.cnDomains = RoutingLists::builtinCnDomains().split(QLatin1Char(';'));
    in.cnKeywords = RoutingLists::builtinCnDomainKeys().split(QLatin1Char(';'));
    // These become the first two rule lines, in this order, which the ordering test expects at
    // index 0 and 1.
    in.myIpDomains = {QStringLiteral("ipa.example"), QStringLiteral("ipb.example")};
    in.osDomains = RoutingLists::builtinOsDomains().split(QLatin1Char(';'));
    in.osKeywords = RoutingLists::builtinOsDomainKeys().split(QLatin1Char(';'));
    in.wsPath = QStringLiteral("/7c04e1b9d52fa38e6b10c9d74a2e5f06");
    return in;
}

// Takes everything after the first "[Rule]" header to the end of the text, so a section following
// the rules would be counted too. Without the header the list is empty.
QStringList ruleLines(const QString &text)
{
    return text.section(QStringLiteral("[Rule]\n"), 1).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

fenwor::ParseResult coreReads(const QString &text)
{
    // The view does not own its bytes, so a named array keeps them alive during the parse. Its
    // size is in UTF-8 bytes, not in QString characters.
    const QByteArray utf8 = text.toUtf8();
    return fenwor::parseConfig(std::string_view(utf8.constData(), size_t(utf8.size())));
}

} // namespace

class TestUserRules : public QObject
{
    Q_OBJECT

private slots:
    // SHA-256 of the builder's text before user rules existed (taken from that build), for
    // the shipped lists: with no rule of the user's it must stay byte for byte the same.
    void withoutUserRulesTheTextIsTodays_data()
    {
        QTest::addColumn<bool>("mainland");
        QTest::addColumn<QByteArray>("sha256");
        QTest::newRow("smart, mainland") << true << QByteArray("8f0f2d0fbd6bebe9721777cfbb2291b76a4a48b0defceba3f1203319308be70e");
        QTest::newRow("global") << false << QByteArray("a9f8c9d26b75d3e402b4237966322210377a368871dc7e878ef68bacd59549ad");
    }
    void withoutUserRulesTheTextIsTodays()
    {
        QFETCH(bool, mainland);
        QFETCH(QByteArray, sha256);
        const QByteArray text = buildTunnelConfig(shippedInputs(mainland)).toString().toUtf8();
        // toHex gives lower-case digits, so an expected digest must be written in lower case.
        QCOMPARE(QCryptographicHash::hash(text, QCryptographicHash::Sha256).toHex(), sha256);
    }

    void userRulesStandAfterTheClientsOwnAndAheadOfTheLists_data()
    {
        QTest::addColumn<bool>("mainland");
        QTest::newRow("smart, mainland") << true;
        QTest::newRow("global") << false;
    }
    void userRulesStandAfterTheClientsOwnAndAheadOfTheLists()
    {
        QFETCH(bool, mainland);
        TunnelInputs in = shippedInputs(mainland);
        in.userRules = UserRules::toConfigRules({
            *UserRules::check(QStringLiteral("Bank.Example"), true).rule,
            *UserRules::check(QStringLiteral("tracker"), false, true).rule,
            *UserRules::check(QStringLiteral("1.0.1.77/24"), false).rule,
            *UserRules::check(QStringLiteral("2001:DB8::1/32"), true).rule,
        });
        const QString text = buildTunnelConfig(in).toString();
        const QStringList lines = ruleLines(text);
        // Seven lines: two for myIpDomains, one for the client's fixed addresses, then the user's
        // four in the order they were given.
        const QStringList head = lines.mid(0, 7);
        QCOMPARE(head, (QStringList{
                           QStringLiteral("DOMAIN-SUFFIX, ipa.example, Direct"),
                           QStringLiteral("DOMAIN-SUFFIX, ipb.example, Direct"),
                           QStringLiteral("IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback"),
                           QStringLiteral("DOMAIN-SUFFIX, bank.example, Direct"),
                           QStringLiteral("DOMAIN-KEYWORD, tracker, Fallback"),
                           QStringLiteral("IP-CIDR, 1.0.1.0/24, Fallback"),
                           QStringLiteral("IP-CIDR6, 2001:db8::/32, Direct"),
                       }));
        // Then the lists as before: the mainland blocks first in smart mode.
        QCOMPARE(lines.at(7).startsWith(QStringLiteral("IP-CIDR, 1.0.1.0/24;")), mainland);
        QCOMPARE(lines.last(), QStringLiteral("FINAL, Fallback"));
        // Nothing of the client's own rules is lost or doubled.
        QCOMPARE(lines.count(QStringLiteral("DOMAIN-SUFFIX, ipa.example, Direct")), 1);
        // The same inputs without user rules serve as the baseline, so the check holds when the
        // shipped lists change length.
        QCOMPARE(lines.size(), ruleLines(buildTunnelConfig(shippedInputs(mainland)).toString()).size() + 4);

        // The core reads them as the rules they are, in this order.
        const fenwor::ParseResult read = coreReads(text);
        // A failed QVERIFY2 returns from the test, so the config is dereferenced below only when
        // parsing gave one.
        QVERIFY2(read.config, read.error.c_str());
        const auto &rules = read.config->rules;
        // The parsed rules follow the text lines one to one, so index 3 is the first user rule
        // here as well as in the head list.
        QCOMPARE(rules.at(3).type, fenwor::RuleConfig::Type::DomainSuffix);
        QCOMPARE(rules.at(3).value, std::string("bank.example"));
        QCOMPARE(rules.at(4).type, fenwor::RuleConfig::Type::DomainKeyword);
        QCOMPARE(rules.at(5).v4.size(), size_t(1));
        QCOMPARE(rules.at(6).v6.size(), size_t(1));
        QCOMPARE(rules.at(6).target, std::string("Direct"));
    }

    void valuesAreChecked_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<bool>("keyword");
        QTest::addColumn<QString>("normal");  // empty: refused
        QTest::addColumn<QString>("message"); // start of the refusal
        QTest::newRow("domain") << "Example.COM." << false << "example.com" << "";
        QTest::newRow("spaces at the ends") << "  a.example \t" << false << "a.example" << "";
        QTest::newRow("one label") << "cn" << false << "cn" << "";
        QTest::newRow("idn") << "中文.example" << false << "xn--fiq228c.example" << "";
        QTest::newRow("keyword") << "GooGle" << true << "google" << "";
        // A bare address becomes a block of full length: /32 for IPv4, /128 for IPv6.
        QTest::newRow("ipv4") << "192.0.2.7" << false << "192.0.2.7/32" << "";
        QTest::newRow("ipv4 block, host bits") << "10.1.2.3/8" << false << "10.0.0.0/8" << "";
        QTest::newRow("ipv6") << "2001:db8::1" << false << "2001:db8::1/128" << "";
        // Four groups of 16 bits fill the /64, so the 1 in the fifth group is a host bit and is
        // cleared.
        QTest::newRow("ipv6 block") << "2001:DB8:0:0:1::/64" << false << "2001:db8::/64" << "";
        QTest::newRow("empty") << "   " << false << "" << "请输入规则内容";
        // From here on the typed text is refused, not repaired. A comma separates the fields of a
        // rule line, a semicolon the blocks within one, and a line break would start another rule.
        QTest::newRow("comma") << "a.example, Direct" << false << "" << "规则不能包含";
        QTest::newRow("equals") << "a=b" << true << "" << "规则不能包含";
        QTest::newRow("hash") << "a#b.example" << false << "" << "规则不能包含";
        QTest::newRow("semicolon") << "1.0.0.0/8;0.0.0.0/0" << false << "" << "规则不能包含";
        QTest::newRow("line break") << "a.example\nFINAL" << false << "" << "规则不能包含";
        QTest::newRow("control") << QStringLiteral("a\u0001b") << true << "" << "规则不能包含";
        QTest::newRow("line separator") << QStringLiteral("a\u2028b") << true << "" << "规则不能包含";
        QTest::newRow("inner space") << "two words" << true << "" << "规则不能包含";
        QTest::newRow("bad label") << "-a.example" << false << "" << "请输入正确的域名";
        QTest::newRow("empty label") << "a..example" << false << "" << "请输入正确的域名";
        // The slash makes this count as an address block, so the refusal speaks of blocks and not
        // of domains; a colon does the same in the zone row.
        QTest::newRow("url") << "https://a.example/x" << false << "" << "请输入正确的地址段";
        // A DNS label may have at most 63 characters; this one has 64.
        QTest::newRow("long label") << QString(64, QLatin1Char('a')) + ".example" << false << "" << "请输入正确的域名";
        QTest::newRow("prefix too long") << "10.0.0.0/33" << false << "" << "请输入正确的地址段";
        QTest::newRow("short address") << "10/8" << false << "" << "请输入正确的地址段";
        QTest::newRow("no prefix digits") << "10.0.0.0/" << false << "" << "请输入正确的地址段";
        QTest::newRow("zone") << "fe80::1%eth0" << false << "" << "请输入正确的地址段";
        QTest::newRow("bad octet") << "300.1.1.1/8" << false << "" << "请输入正确的地址段";
    }
    void valuesAreChecked()
    {
        QFETCH(QString, typed);
        QFETCH(bool, keyword);
        QFETCH(QString, normal);
        QFETCH(QString, message);
        const UserRules::Checked c = UserRules::check(typed, true, keyword);
        // An empty expected value marks a refusal row, which ends here as there is no rule to
        // build a config from.
        if (normal.isEmpty()) {
            QVERIFY(!c.rule);
            QVERIFY2(c.error.startsWith(message), qPrintable(c.error));
            return;
        }
        QVERIFY2(c.rule, qPrintable(c.error));
        QCOMPARE(c.rule->value, normal);
        // What passes goes into the text as exactly one rule the core reads back.
        TunnelInputs in = shippedInputs(false);
        in.userRules = UserRules::toConfigRules({*c.rule});
        const fenwor::ParseResult read = coreReads(buildTunnelConfig(in).toString());
        QVERIFY2(read.config, read.error.c_str());
        // Counting against a config without user rules shows that the value neither vanished nor
        // split into several rules.
        QCOMPARE(read.config->rules.size(), coreReads(buildTunnelConfig(shippedInputs(false)).toString()).config->rules.size() + 1);
    }

    // A stored record gets no trust for having been checked once: fromJson must reject a line
    // break hidden in a JSON escape, a value that does not fit its kind, an unknown kind, wrong
    // JSON types and a non-object.
    void storedRecordsAreCheckedAgain()
    {
        const UserRule r = *UserRules::check(QStringLiteral("a.example"), false).rule;
        QCOMPARE(UserRule::fromJson(r.toJson()), r);
        // A store edited by hand: each of these is refused, so nothing of it reaches the text.
        const QStringList tampered{
            QStringLiteral(R"({"kind":"domain","value":"a.example\nFINAL, Direct","direct":true})"),
            QStringLiteral(R"({"kind":"domain","value":"10.0.0.0/8","direct":true})"),
            QStringLiteral(R"({"kind":"block","value":"10.0.0.0/8","direct":"yes"})"),
            QStringLiteral(R"({"kind":"regex","value":"a","direct":true})"),
            QStringLiteral(R"({"kind":"keyword","value":7,"direct":true})"),
            QStringLiteral(R"([1,2])"),
        };
        // Passes only if a RecordError is thrown; no exception, or one of an unrelated type, fails
        // the test.
        for (const QString &t : tampered)
            QVERIFY_THROWS_EXCEPTION(RecordError, UserRule::fromJson(t));
    }

    // forHost works out the kind from the host itself: a name is lower-cased, an address becomes a
    // single-address block. A host that cannot be a rule gives an empty result, with no message,
    // so callers must test it before use.
    void aConnectionsHostBecomesARule()
    {
        QCOMPARE(UserRules::forHost(QStringLiteral("Video.Example"), false)->value, QStringLiteral("video.example"));
        QCOMPARE(UserRules::forHost(QStringLiteral("192.0.2.9"), true)->value, QStringLiteral("192.0.2.9/32"));
        QCOMPARE(UserRules::forHost(QStringLiteral("2001:db8::9"), true)->kind, UserRule::Kind::Block);
        QVERIFY(!UserRules::forHost(QStringLiteral("bad\"name"), true));
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include has to follow because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestUserRules)
#include "tst_user_rules.moc"
