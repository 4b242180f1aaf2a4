// The configuration reader: the texts our app writes, and what goes wrong in bad ones.
#include "config.h"

#include <gtest/gtest.h>

#include <random>

using namespace fenwor;

namespace {

const char *kRelayText = R"([General]
loglevel = info
dns-server = 8.8.8.8, 8.8.4.4
routing-domain-resolve = true
socks-interface = 127.0.0.1
socks-port = 9717

[Proxy]
TrojanWS = trojan, 198.51.100.23, 443, password = 5b1e90d7a4c2f83e6d0b97a1c4e25f8d, sni = relay.example
Direct = direct

[Proxy Group]
Fallback = fallback, TrojanWS, check-interval = 600

[Rule]
IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback
DOMAIN-SUFFIX, api-one.example, Fallback
DOMAIN-SUFFIX, api-two.example, Fallback
FINAL, Direct

)";

std::string withRules(const std::string &proxies, const std::string &rules)
{
    return "[General]\nsocks-port = 7890\n\n[Proxy]\n" + proxies + "\n\n[Rule]\n" + rules + "\n";
}

} // namespace

TEST(Config, ReadsTheRelayText)
{
    const auto r = parseConfig(kRelayText);
    // The rest reads through the optional, so the test has to stop here if parsing failed; the
    // parser's error is printed as the reason.
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_TRUE(r.warnings.empty());
    const Config &c = *r.config;
    EXPECT_EQ(c.logLevel, LogLevel::Info);
    EXPECT_EQ(c.dnsServers, (std::vector<std::string>{"8.8.8.8", "8.8.4.4"}));
    EXPECT_TRUE(c.routingDomainResolve);
    EXPECT_EQ(c.socksInterface, "127.0.0.1");
    EXPECT_EQ(c.socksPort, 9717);
    ASSERT_EQ(c.proxies.size(), 2u);
    EXPECT_EQ(c.proxies[0].name, "TrojanWS");
    EXPECT_EQ(c.proxies[0].kind, ProxyConfig::Kind::Trojan);
    EXPECT_EQ(c.proxies[0].address, "198.51.100.23");
    EXPECT_EQ(c.proxies[0].port, 443);
    EXPECT_EQ(c.proxies[0].password, "5b2f97d60cc02251df96b796562e0fef");
    EXPECT_EQ(c.proxies[0].sni, "relay.example");
    EXPECT_FALSE(c.proxies[0].ws);
    EXPECT_FALSE(c.proxies[0].tlsInsecure);
    EXPECT_EQ(c.proxies[1].kind, ProxyConfig::Kind::Direct);
    ASSERT_EQ(c.groups.size(), 1u);
    // The check-interval setting on the same line must not be counted as a member.
    EXPECT_EQ(c.groups[0].members, std::vector<std::string>{"TrojanWS"});
    EXPECT_EQ(c.groups[0].checkIntervalSec, 600);
    // An IP-CIDR line with two blocks is one rule, so the four lines give four rules, FINAL
    // included.
    ASSERT_EQ(c.rules.size(), 4u);
    EXPECT_EQ(c.rules[0].type, RuleConfig::Type::IpCidr);
    ASSERT_EQ(c.rules[0].v4.size(), 2u);
    EXPECT_EQ(c.rules[0].v4[1].addr, 0x08080808u);
    EXPECT_EQ(c.rules[0].v4[1].prefix, 32);
    EXPECT_EQ(c.rules[1].value, "api-one.example");
    EXPECT_EQ(c.rules[3].type, RuleConfig::Type::Final);
    EXPECT_EQ(c.rules[3].target, "Direct");
}

TEST(Config, ReadsTheTunnelProxyLineAndAllKeys)
{
    const auto r = parseConfig(withRules(
        "TrojanWS = trojan, 203.0.113.9, 2053, password = pw, ws = true, ws-path = "
        "/7c04e1b9d52fa38e6b10c9d74a2e5f06, sni = node.example, tls-insecure = true\n"
        "Direct = direct\nBlock = reject\nHole = drop",
        "IP-CIDR, 1.0.1.0/24;1.0.2.0/23;2001:db8::/32; 240e::/20, Direct\n"
        "DOMAIN-SUFFIX, News.Example., Direct\nDOMAIN-KEYWORD, Baidu, Block\n"
        "DOMAIN-SUFFIX, news.example, Hole\nFINAL, TrojanWS"));
    ASSERT_TRUE(r.config) << r.error;
    const auto &p = r.config->proxies[0];
    EXPECT_TRUE(p.ws);
    EXPECT_EQ(p.wsPath, "/7c04e1b9d52fa38e6b10c9d74a2e5f06");
    EXPECT_TRUE(p.tlsInsecure);
    EXPECT_EQ(p.port, 2053);
    EXPECT_EQ(r.config->proxies[2].kind, ProxyConfig::Kind::Reject);
    EXPECT_EQ(r.config->proxies[3].kind, ProxyConfig::Kind::Drop);
    const auto &cidr = r.config->rules[0];
    // One line may mix address families: its four blocks are split into two IPv4 and two IPv6
    // ones, each list in text order. The last block follows a space, which must not spoil it, and
    // is checked by its prefix of 20.
    EXPECT_EQ(cidr.v4.size(), 2u);
    ASSERT_EQ(cidr.v6.size(), 2u);
    EXPECT_EQ(cidr.v6[1].prefix, 20);
    EXPECT_EQ(r.config->rules[1].value, "news.example");  // lower case, no trailing dot
    EXPECT_EQ(r.config->rules[2].value, "baidu");
    EXPECT_EQ(r.config->rules[3].value, "news.example"); // duplicates are kept
    // Both rules for news.example count, although the first one decides.
    EXPECT_EQ(r.config->rules.size(), 5u);
}

TEST(Config, DefaultsAndLenientParts)
{
    // No sni: the address is the TLS name; an IP-CIDR without blocks matches nothing.
    const auto r = parseConfig(
        withRules("T = trojan, server.example, 443, password = p", "IP-CIDR, , T\nIP-CIDR, 10.1.2.3, T\nFINAL, T"));
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->proxies[0].sni, "server.example");
    EXPECT_EQ(r.config->proxies[0].wsPath, "/");
    EXPECT_TRUE(r.config->rules[0].v4.empty());
    ASSERT_EQ(r.config->rules[1].v4.size(), 1u);
    EXPECT_EQ(r.config->rules[1].v4[0].prefix, 32);
    EXPECT_EQ(r.config->socksInterface, "127.0.0.1");
    EXPECT_FALSE(r.config->routingDomainResolve);
    EXPECT_FALSE(r.warnings.empty()); // the empty IP-CIDR is worth a warning
}

TEST(Config, HostBitsOfABlockAreCleared)
{
    const auto r = parseConfig(withRules("D = direct", "IP-CIDR, 10.1.2.3/8;2001:db8::1/32, D"));
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->rules[0].v4[0].addr, 0x0a000000u);
    EXPECT_EQ(r.config->rules[0].v6[0].addr >> 96, 0x20010db8u);
    EXPECT_EQ(static_cast<uint64_t>(r.config->rules[0].v6[0].addr), 0u);
}

// A text that must be accepted, with a piece of the warning it must cause. Only that piece is
// compared, so the wording around it can change freely.
struct WarningCase {
    const char *name;
    std::string text;
    const char *warning;
};

// These are mistakes that leave the meaning of the text clear, so each must give a config as well
// as a warning. Moving a case from here to the error table would mean that texts accepted so far
// stop loading.
TEST(Config, WarnsAndGoesOn)
{
    const std::vector<WarningCase> cases = {
        {"unknown general key", "[General]\nsocks-port = 1\nfoo = bar\n", "unknown key 'foo'"},
        {"unknown proxy key", withRules("T = trojan, h, 1, password = p, mux = 4", "FINAL, T"),
         "unknown key 'mux'"},
        {"unknown section", "[General]\nsocks-port = 1\n[Host]\na = b\n", "unknown section"},
        {"duplicate key", "[General]\nsocks-port = 1\nsocks-port = 2\n", "duplicate key"},
        {"settings on direct", withRules("D = direct, password = x", "FINAL, D"), "ignored"},
        {"rule after FINAL", withRules("D = direct", "FINAL, D\nDOMAIN-SUFFIX, a.b, D"),
         "never reached"},
        {"unknown loglevel", "[General]\nsocks-port = 1\nloglevel = chatty\n", "loglevel"},
    };
    for (const auto &c : cases) {
        const auto r = parseConfig(c.text);
        ASSERT_TRUE(r.config) << c.name << ": " << r.error;
        // The expected piece may be in any of the warnings; further warnings do not fail the case.
        bool found = false;
        for (const auto &w : r.warnings)
            found = found || w.find(c.warning) != std::string::npos;
        EXPECT_TRUE(found) << c.name;
    }
    // The warning alone does not say which value counts: the later line wins, so the port is 2.
    const auto dup = parseConfig("[General]\nsocks-port = 1\nsocks-port = 2\n");
    EXPECT_EQ(dup.config->socksPort, 2);
}

// A text that must be refused, with a piece of the error it must give. Where the piece has a line
// number or a quoted value, that is part of what is tested.
struct ErrorCase {
    const char *name;
    std::string text;
    const char *error;
};

// Each text has to give no config and an error that points at the cause. The port cases sit on
// both sides of the range 1 to 65535, and 78a shows that a number with trailing letters is not cut
// down to 78. One bad block among good ones refuses the whole text, and the message quotes that
// block, not the line.
TEST(Config, RejectsBadTextsWithAClearReason)
{
    const std::string gen = "[General]\nsocks-port = 7890\n";
    const std::vector<ErrorCase> cases = {
        {"empty text", "", "socks-port is missing"},
        {"no port", "[General]\nloglevel = info\n", "socks-port is missing"},
        {"port zero", "[General]\nsocks-port = 0\n", "line 2: socks-port"},
        {"port too big", "[General]\nsocks-port = 65536\n", "socks-port"},
        {"port not a number", "[General]\nsocks-port = 78a\n", "socks-port"},
        {"interface not an address", "[General]\nsocks-port = 1\nsocks-interface = localhost\n",
         "socks-interface"},
        {"bad bool", "[General]\nsocks-port = 1\nrouting-domain-resolve = maybe\n",
         "routing-domain-resolve"},
        {"bad dns", "[General]\nsocks-port = 1\ndns-server = 8.8.8.8, dns.example\n", "dns-server"},
        {"text before a section", "socks-port = 1\n", "line 1: text before"},
        {"unterminated header", "[General\nsocks-port = 1\n", "unterminated"},
        {"general line without =", gen + "just words\n", "line 3"},
        {"unknown protocol", withRules("X = vmess, h, 1", "FINAL, X"), "unknown protocol 'vmess'"},
        {"missing protocol", withRules("X = ", "FINAL, X"), "protocol is missing"},
        {"proxy without name", withRules(" = direct", "FINAL, D"), "without a name"},
        {"trojan without port", withRules("T = trojan, h, password = p", "FINAL, T"),
         "needs a server address and port"},
        {"trojan bad port", withRules("T = trojan, h, 99999, password = p", "FINAL, T"),
         "not a port"},
        {"trojan empty password", withRules("T = trojan, h, 1, password = ", "FINAL, T"),
         "non-empty password"},
        {"trojan bad ws", withRules("T = trojan, h, 1, password = p, ws = yes please", "FINAL, T"),
         "ws must be"},
        {"duplicate proxy", withRules("D = direct\nD = direct", "FINAL, D"), "defined twice"},
        {"group without members",
         gen + "[Proxy]\nT = direct\n[Proxy Group]\nFallback = fallback, , check-interval = 600\n",
         "no members"},
        {"group unknown member",
         gen + "[Proxy]\nT = direct\n[Proxy Group]\nG = fallback, T, U\n", "unknown member 'U'"},
        {"group bad interval",
         gen + "[Proxy]\nT = direct\n[Proxy Group]\nG = fallback, T, check-interval = soon\n",
         "check-interval"},
        {"group other type", gen + "[Proxy]\nT = direct\n[Proxy Group]\nG = url-test, T\n",
         "unsupported group type"},
        {"group named like a proxy", gen + "[Proxy]\nT = direct\n[Proxy Group]\nT = fallback, T\n",
         "defined twice"},
        {"unknown rule type", withRules("D = direct", "GEOIP, CN, D"), "unknown rule type"},
        {"rule without target", withRules("D = direct", "DOMAIN-SUFFIX, a.example"),
         "needs a value and a target"},
        {"final without target", withRules("D = direct", "FINAL"), "FINAL needs a target"},
        {"unknown target", withRules("D = direct", "FINAL, Proxy"), "rule target 'Proxy'"},
        {"bad cidr", withRules("D = direct", "IP-CIDR, 1.2.3.4/33, D"), "'1.2.3.4/33'"},
        {"bad cidr among good", withRules("D = direct", "IP-CIDR, 1.2.3.0/24;1.2.3/24, D"),
         "'1.2.3/24'"},
        {"bad v6 prefix", withRules("D = direct", "IP-CIDR, ::1/129, D"), "not a CIDR"},
        {"leading zeros", withRules("D = direct", "IP-CIDR, 01.2.3.4/32, D"), "not a CIDR"},
    };
    for (const auto &c : cases) {
        const auto r = parseConfig(c.text);
        // EXPECT instead of ASSERT, so one failing case does not hide the ones after it; the case
        // name tells them apart.
        EXPECT_FALSE(r.config) << c.name;
        EXPECT_NE(r.error.find(c.error), std::string::npos) << c.name << ": got '" << r.error << "'";
    }
}

// Other errors quote the offending value, so a message that quoted a whole proxy line would put
// the password in a log. The three lines fail on a bad ws value, a missing port and a zero port,
// which covers faults on either side of the password.
TEST(Config, ErrorsNeverShowThePassword)
{
    for (const std::string line : {"T = trojan, h, 1, password = s3cr3tPW, ws = nah",
                                   "T = trojan, h, password = s3cr3tPW",
                                   "T = trojan, h, 0, password = s3cr3tPW"}) {
        const auto r = parseConfig(withRules(line, "FINAL, T"));
        ASSERT_FALSE(r.config);
        EXPECT_EQ(r.error.find("s3cr3tPW"), std::string::npos) << r.error;
    }
}

// Covers texts edited by hand. A carriage return left on a line would spoil the port number or the
// section header, so a port of 1080 and one rule show that it is removed. Section names, keys, the
// protocol and the rule type are all given in unusual case.
TEST(Config, CarriageReturnsCommentsAndCaseAreTolerated)
{
    const auto r = parseConfig("# written by hand\r\n[general]\r\nSOCKS-PORT = 1080\r\n[Proxy]\r\n"
                               "D = DIRECT\r\n[rule]\r\nfinal, D\r\n");
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->socksPort, 1080);
    EXPECT_EQ(r.config->rules.size(), 1u);
}

TEST(Config, MangledTextsNeverCrashAndAlwaysAnswer)
{
    // Random cuts, splices and byte flips of a valid text: each gives a config or an error.
    const std::string base = kRelayText;
    // A fixed seed makes a failing text come back on the next run of the same build.
    std::mt19937 rng(12345);
    for (int i = 0; i < 5000; ++i) {
        std::string t = base;
        const int edits = 1 + static_cast<int>(rng() % 8);
        // Erasing can empty the text, and the remainder by its size just below would then divide
        // by zero.
        for (int e = 0; e < edits && !t.empty(); ++e) {
            const size_t pos = rng() % t.size();
            switch (rng() % 4) {
            case 0:
                t[pos] = static_cast<char>(rng() % 256);
                break;
            case 1:
                // Up to 19 characters go; near the end, erase stops at the end of the text.
                t.erase(pos, rng() % 20);
                break;
            case 2:
                t.insert(pos, base.substr(rng() % base.size(), rng() % 30));
                break;
            case 3:
                // Inserts one of the seven characters that carry structure in the format, which
                // reaches the splitting code far more often than random bytes do.
                t.insert(pos, 1, ",=;[]/\n"[rng() % 7]);
                break;
            }
        }
        const auto r = parseConfig(t);
        // Exactly one of the two must hold: a config with an empty error, or no config with a
        // reason. Both sides being equal would mean a config that comes with an error, or a
        // refusal without explanation. The text is printed so that it can become a case of its
        // own.
        EXPECT_NE(r.config.has_value(), !r.error.empty()) << t;
    }
}
