// Against real peers: the Debian trojan server (trojan over TLS) and v2ray (trojan over
// WebSocket over TLS), with certificates from a test CA made here. The local target records
// which process each connection came from, so routing is observed where traffic lands.
#include "fenwor.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fenwor::test;

namespace {

const char *kWsPath = "/qel-ws-7c04e1b9";

struct Peers {
    std::string dir;
    TestCerts good, untrusted;
    uint16_t trojanPort = 0, v2rayPort = 0, untrustedPort = 0;
    std::unique_ptr<Peer> trojan, v2ray, trojanUntrusted;
};
Peers *g_peers = nullptr;

} // namespace

class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_peers = new Peers;
        auto &p = *g_peers;
        p.dir = makeTempDir();
        p.good = makeCerts(p.dir + "/good");
        p.untrusted = makeCerts(p.dir + "/untrusted"); // a CA nobody trusts
        setenv("SSL_CERT_FILE", p.good.ca.c_str(), 1);
        p.trojanPort = freePort();
        p.v2rayPort = freePort();
        p.untrustedPort = freePort();
        p.trojan = std::make_unique<Peer>(std::vector<std::string>{
            "trojan", "--port", std::to_string(p.trojanPort), "--cert", p.good.cert, "--key",
            p.good.key, "--password", "pw-trojan-1", "--workdir", p.dir + "/trojan"});
        p.v2ray = std::make_unique<Peer>(std::vector<std::string>{
            "v2ray-ws", "--port", std::to_string(p.v2rayPort), "--cert", p.good.cert, "--key",
            p.good.key, "--password", "pw-ws-2", "--ws-path", kWsPath, "--workdir", p.dir + "/v2ray"});
        p.trojanUntrusted = std::make_unique<Peer>(std::vector<std::string>{
            "trojan", "--port", std::to_string(p.untrustedPort), "--cert", p.untrusted.cert,
            "--key", p.untrusted.key, "--password", "pw-trojan-1", "--workdir", p.dir + "/trojan2"});
        for (uint16_t port : {p.trojanPort, p.v2rayPort, p.untrustedPort})
            ASSERT_TRUE(waitForPort("127.0.0.1", port, 10000)) << "peer on " << port;
    }
    static void TearDownTestSuite()
    {
        delete g_peers;
        g_peers = nullptr;
    }

    static std::string trojanLine(const std::string &name, uint16_t port, const std::string &extra)
    {
        return name + " = trojan, 127.0.0.1, " + std::to_string(port) + ", password = " +
               (port == g_peers->v2rayPort ? "pw-ws-2" : "pw-trojan-1") + extra;
    }
    static std::string tlsProxy(const std::string &name = "T", const std::string &sni = "peer.test")
    {
        return trojanLine(name, g_peers->trojanPort, ", sni = " + sni);
    }
    static std::string wsProxy(const std::string &name = "W")
    {
        return trojanLine(name, g_peers->v2rayPort,
                          ", ws = true, ws-path = " + std::string(kWsPath) + ", sni = peer.test");
    }

    // Starts an instance with the given [Proxy] lines, groups and rules.
    void startCore(const std::string &proxies, const std::string &rules,
                   const std::string &groups = "", bool resolve = true)
    {
        m_port = freePort();
        std::string text = "[General]\nloglevel = info\ndns-server = 8.8.8.8, 8.8.4.4\n"
                           "routing-domain-resolve = " +
                           std::string(resolve ? "true" : "false") +
                           "\nsocks-interface = 127.0.0.1\nsocks-port = " + std::to_string(m_port) +
                           "\n\n[Proxy]\n" + proxies + "\nDirect = direct\n\n";
        if (!groups.empty())
            text += "[Proxy Group]\n" + groups + "\n\n";
        text += "[Rule]\n" + rules + "\n\n";
        m_core = std::make_unique<CoreInstance>(m_nextId++, text);
        ASSERT_TRUE(m_core->start(m_port));
    }
    void TearDown() override
    {
        if (m_core)
            EXPECT_EQ(m_core->stop(), 0);
    }

    // One line through the proxy; returns the answer and which process reached the target.
    std::pair<std::string, pid_t> through(const std::string &host, int atyp)
    {
        m_target.clear();
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        if (r.reply != 0)
            return {"reply " + std::to_string(r.reply), -1};
        const std::string answer = talk(r.fd, "hello " + host);
        close(r.fd);
        const auto hits = m_target.hits();
        return {answer, hits.size() == 1 ? hits[0].owner : -2};
    }

    uint16_t m_port = 0;
    std::unique_ptr<CoreInstance> m_core;
    Target m_target;
    static inline uint16_t m_nextId = 1000;
};

TEST_F(Interop, TrojanOverTlsCarriesIpv4Ipv6AndNames)
{
    startCore(tlsProxy(), "FINAL, T");
    const pid_t peer = g_peers->trojan->pid();
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("target-v4 hello 127.0.0.1"), peer));
    EXPECT_EQ(through("::1", 4), std::make_pair(std::string("target-v6 hello ::1"), peer));
    const auto named = through("localhost", 3);
    EXPECT_NE(named.first.find(" hello localhost"), std::string::npos) << named.first;
    EXPECT_EQ(named.second, peer);
}

TEST_F(Interop, TrojanOverWebSocketCarriesIpv4Ipv6AndNames)
{
    startCore(wsProxy(), "FINAL, W");
    const pid_t peer = g_peers->v2ray->pid();
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("target-v4 hello 127.0.0.1"), peer));
    EXPECT_EQ(through("::1", 4), std::make_pair(std::string("target-v6 hello ::1"), peer));
    const auto named = through("localhost", 3);
    EXPECT_NE(named.first.find(" hello localhost"), std::string::npos) << named.first;
    EXPECT_EQ(named.second, peer);
}

TEST_F(Interop, RulesSendOneDestinationDirectAndAnotherThroughThePeer)
{
    startCore(tlsProxy(), "IP-CIDR, 10.0.0.0/8;127.0.0.1/32, Direct\nFINAL, T");
    EXPECT_EQ(through("127.0.0.1", 1).second, getpid()) << "direct: our own process connects";
    EXPECT_EQ(through("::1", 4).second, g_peers->trojan->pid());
    // By name: with routing-domain-resolve the name's addresses meet the IP rule.
    const auto named = through("localhost", 3);
    EXPECT_EQ(named.second, named.first.starts_with("target-v4") ? getpid() : g_peers->trojan->pid());
}

TEST_F(Interop, NamesMeetIpRulesOnlyWhenResolutionIsOn)
{
    const std::string rules = "IP-CIDR, 127.0.0.0/8;::1/128, Direct\nFINAL, W";
    startCore(wsProxy(), rules, "", /*resolve=*/true);
    EXPECT_EQ(through("localhost", 3).second, getpid());
    EXPECT_EQ(m_core->stop(), 0);
    startCore(wsProxy(), rules, "", /*resolve=*/false);
    EXPECT_EQ(through("localhost", 3).second, g_peers->v2ray->pid());
    // Domain rules decide first when they come first.
    EXPECT_EQ(m_core->stop(), 0);
    startCore(wsProxy(), "DOMAIN-SUFFIX, localhost, W\n" + rules);
    EXPECT_EQ(through("localhost", 3).second, g_peers->v2ray->pid());
}

TEST_F(Interop, LargeTransfersArriveIntactBothWays)
{
    std::string bulk;
    for (int i = 0; i < 200000; ++i)
        bulk += std::to_string(i) + ",";
    std::string upload(1 << 20, 'u');
    for (size_t i = 0; i < upload.size(); i += 997)
        upload[i] = static_cast<char>('a' + (i / 997) % 26);
    startCore(tlsProxy() + "\n" + wsProxy(), "IP-CIDR, ::1/128, W\nFINAL, T");
    for (const char *host : {"127.0.0.1", "::1"}) {
        const int atyp = host[0] == ':' ? 4 : 1;
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        ASSERT_EQ(r.reply, 0);
        EXPECT_EQ(talk(r.fd, upload).size(), upload.size() + 10) << host;
        sendAll(r.fd, "BULK\n");
        const std::string got = recvAll(r.fd);
        EXPECT_EQ(got.size(), bulk.size()) << host;
        EXPECT_TRUE(got == bulk) << host;
        close(r.fd);
    }
}

TEST_F(Interop, UntrustedCertificateOrWrongNameIsRefused)
{
    startCore(trojanLine("Untrusted", g_peers->untrustedPort, ", sni = peer.test") + "\n" +
                  tlsProxy("WrongName", "other.test") + "\n" +
                  trojanLine("Insecure", g_peers->untrustedPort, ", sni = peer.test, tls-insecure = true"),
              "IP-CIDR, 127.0.0.1/32, Untrusted\nIP-CIDR, ::1/128, WrongName\nFINAL, Insecure", "",
              /*resolve=*/false);
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("reply 1"), pid_t(-1)));
    EXPECT_EQ(through("::1", 4), std::make_pair(std::string("reply 1"), pid_t(-1)));
    EXPECT_TRUE(m_target.hits().empty());
    // The switch that turns checking off is honoured (and only where it is set).
    EXPECT_EQ(through("localhost", 3).second, g_peers->trojanUntrusted->pid());
}

TEST_F(Interop, FallbackGroupUsesTheNextMemberWhenTheFirstIsDown)
{
    const uint16_t dead = freePort();
    startCore(trojanLine("Dead", dead, ", sni = peer.test") + "\n" + wsProxy(),
              "FINAL, Fallback", "Fallback = fallback, Dead, W, check-interval = 600");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(through("127.0.0.1", 1),
                  std::make_pair(std::string("target-v4 hello 127.0.0.1"), g_peers->v2ray->pid()));
}

TEST_F(Interop, HealthCheckMovesTrafficBackWhenTheFirstMemberRecovers)
{
    // The first member comes up after the instance started; the next check finds it.
    const uint16_t later = freePort();
    startCore(trojanLine("Later", later, ", sni = peer.test") + "\n" + wsProxy(),
              "FINAL, Fallback", "Fallback = fallback, Later, W, check-interval = 1");
    EXPECT_EQ(through("127.0.0.1", 1).second, g_peers->v2ray->pid());
    Peer lateTrojan({"trojan", "--port", std::to_string(later), "--cert", g_peers->good.cert,
                     "--key", g_peers->good.key, "--password", "pw-trojan-1", "--workdir",
                     g_peers->dir + "/trojan-late"});
    ASSERT_TRUE(waitForPort("127.0.0.1", later, 10000));
    pid_t owner = -1;
    for (int i = 0; i < 40 && owner != lateTrojan.pid(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        owner = through("127.0.0.1", 1).second;
    }
    EXPECT_EQ(owner, lateTrojan.pid());
    EXPECT_EQ(m_core->stop(), 0);
    m_core.reset();
}

TEST_F(Interop, HalfCloseStillLetsTheAnswerThrough)
{
    // Direct passes the half-close on (the target sees it and closes); the trojan carriers
    // cannot express it, but the answer must still come back.
    startCore(tlsProxy() + "\n" + wsProxy(),
              "IP-CIDR, 127.0.0.1/32, Direct\nDOMAIN-SUFFIX, localhost, W\nFINAL, T", "",
              /*resolve=*/false);
    for (const auto &[host, atyp] : std::vector<std::pair<std::string, int>>{
             {"127.0.0.1", 1}, {"::1", 4}, {"localhost", 3}}) {
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        ASSERT_EQ(r.reply, 0) << host;
        sendAll(r.fd, "ask\n");
        shutdown(r.fd, SHUT_WR);
        std::string answer;
        char c;
        while (recv(r.fd, &c, 1, 0) == 1 && c != '\n')
            answer += c;
        EXPECT_TRUE(answer.starts_with("target-v") && answer.ends_with(" ask")) << host << ": " << answer;
        if (atyp == 1)
            EXPECT_TRUE(closedByPeer(r.fd, 2000)) << "the target saw the end and closed";
        close(r.fd);
    }
}

TEST_F(Interop, FallbackGroupMovesOnWhenTheFirstMemberHangs)
{
    // A server that takes the TCP connection and then never speaks: the attempt times out
    // (10 s) and the same client connection is carried by the next member.
    uint16_t silentPort = 0;
    const int silent = listenLoopback(silentPort);
    ASSERT_GE(silent, 0);
    startCore(trojanLine("Silent", silentPort, ", sni = peer.test") + "\n" + wsProxy(),
              "FINAL, Fallback", "Fallback = fallback, Silent, W, check-interval = 600");
    m_target.clear();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1, 20000);
    ASSERT_EQ(r.reply, 0);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
    EXPECT_EQ(talk(r.fd, "late"), "target-v4 late");
    close(r.fd);
    close(silent);
}

TEST_F(Interop, CurlThroughTheHttpProxyReachesPlainAndHttpsTargets)
{
    // Two loopback targets: our recording HTTP origin, and openssl's TLS server with the
    // test certificate serving a file.
    HttpOrigin plain;
    const std::string www = g_peers->dir + "/www";
    ASSERT_EQ(system(("mkdir -p " + www + " && printf 'hello over tls\\n' > " + www + "/hello.txt").c_str()), 0);
    const uint16_t tlsPort = freePort();
    Child server({"openssl", "s_server", "-quiet", "-accept", "127.0.0.1:" + std::to_string(tlsPort),
                  "-cert", g_peers->good.cert, "-key", g_peers->good.key, "-WWW"},
                 www);
    ASSERT_TRUE(waitForPort("127.0.0.1", tlsPort, 10000));
    const std::vector<std::pair<std::string, std::string>> ways = {{tlsProxy(), "FINAL, T"},
                                                                   {wsProxy(), "FINAL, W"}};
    for (const auto &[proxy, rule] : ways) {
        startCore(proxy, rule, "", /*resolve=*/false);
        const std::string curl = "curl -sS --max-time 20 --noproxy '' -x http://127.0.0.1:" +
                                 std::to_string(m_port) + " ";
        EXPECT_EQ(runOutput(curl + "--cacert " + g_peers->good.ca + " https://127.0.0.1:" +
                            std::to_string(tlsPort) + "/hello.txt"),
                  "hello over tls\n")
            << "CONNECT via " << rule;
        const std::string page = "http://127.0.0.1:" + std::to_string(plain.port()) + "/page?x=1";
        EXPECT_EQ(runOutput(curl + page), "origin") << "GET via " << rule;
        const auto heads = plain.heads();
        ASSERT_FALSE(heads.empty());
        EXPECT_TRUE(heads.back().starts_with("GET /page?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(plain.port()) + "\r\n"))
            << heads.back();
        EXPECT_EQ(heads.back().find("Proxy-Connection"), std::string::npos) << heads.back();
        EXPECT_EQ(m_core->stop(), 0);
        m_core.reset();
    }
}

namespace {

// `count` datagrams of the given sizes through an association of the running instance; the
// table is printed and kept as a test property.
UdpTally udpTable(const std::string &label, uint16_t proxyPort, uint16_t echoPort,
                  const std::vector<size_t> &sizes)
{
    UdpAssociation a(proxyPort);
    EXPECT_GE(a.fd, 0) << label;
    if (a.fd < 0)
        return {};
    const auto t = udpExchange(a, echoPort, sizes, 1000);
    std::string table = label + ": sent " + std::to_string(t.sent) + ", back " +
                        std::to_string(t.received) + ", intact " + std::to_string(t.intact) +
                        ", out of order " + std::to_string(t.reordered) + "; by size:";
    for (const auto &[size, n] : t.bySize)
        table += " " + std::to_string(size) + "=" + std::to_string(n);
    std::printf("%s\n", table.c_str());
    ::testing::Test::RecordProperty(label, table);
    EXPECT_EQ(t.intact, t.received) << table;
    EXPECT_GE(t.received, 990) << "loss over 1 %: " << table;
    for (size_t size : sizes)
        EXPECT_GT(t.bySize.count(size) ? t.bySize.at(size) : 0, 0)
            << "no datagram of " << size << " bytes came back: " << table;
    return t;
}

} // namespace

TEST_F(Interop, UdpDatagramsTravelThroughTrojanOverTls)
{
    UdpEcho echo;
    startCore(tlsProxy(), "FINAL, T", "", /*resolve=*/false);
    udpTable("udp_trojan_tls", m_port, echo.port(), {4, 64, 512, 1400, 4096, 8192});
    const auto senders = echo.senders();
    ASSERT_FALSE(senders.empty());
    EXPECT_EQ(senders.back(), g_peers->trojan->pid()) << "the datagrams left from the trojan server";
}

// Through v2ray 4.34's trojan-over-WebSocket inbound only a few dozen of 1,000 datagrams came
// back (some altered), while the same association over TLS to the trojan server carries them
// all. Until that is understood the core does not offer UDP over WebSocket: an association
// whose route goes there is refused with 07, and in an association taken for another route the
// datagrams whose own route goes there are dropped rather than half delivered.
TEST_F(Interop, UdpOverWebSocketIsRefusedNotHalfCarried)
{
    UdpEcho echo;
    startCore(wsProxy(), "FINAL, W", "", /*resolve=*/false);
    const int fd = connectTcp("127.0.0.1", m_port);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13)));
    const std::string answer = recvExactly(fd, 12);
    ::close(fd);
    ASSERT_EQ(answer.size(), 12u);
    EXPECT_EQ(answer[1], 0) << "method choice";
    EXPECT_EQ(answer[2], 5);
    EXPECT_EQ(static_cast<uint8_t>(answer[3]), 0x07) << "reply code";
    EXPECT_EQ(m_core->stop(), 0);
    m_core.reset();

    // Taken for the direct route of 0.0.0.0; the echo's own route is the WebSocket one.
    startCore(wsProxy(), "IP-CIDR, 0.0.0.0/32, Direct\nFINAL, W", "", /*resolve=*/false);
    UdpAssociation a(m_port);
    ASSERT_GE(a.fd, 0) << "the association for a direct route is taken";
    const auto t = udpExchange(a, echo.port(), {64}, 20);
    EXPECT_EQ(t.received, 0) << "datagrams whose route goes over WebSocket are dropped";
    EXPECT_TRUE(echo.senders().empty());

    // Over TLS the same association carries them (the trojan server sends them on).
    EXPECT_EQ(m_core->stop(), 0);
    m_core.reset();
    startCore(tlsProxy(), "IP-CIDR, 0.0.0.0/32, Direct\nFINAL, T", "", /*resolve=*/false);
    UdpAssociation b(m_port);
    ASSERT_GE(b.fd, 0);
    EXPECT_EQ(udpExchange(b, echo.port(), {64}, 20).received, 20);
}
