// Against real peers: the Debian trojan server (trojan over TLS) and v2ray (trojan over
// WebSocket over TLS), with certificates from a test CA made here; for UDP datagrams larger
// than v2ray's server carries, a WebSocket server of our own. The local target records which
// process each connection came from, so routing is observed where traffic lands.
#include "fenwor.h"
#include "socks5.h"
#include "test_support.h"
#include "ws_frame.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <arpa/inet.h>
#include <dirent.h>
#include <future>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <random>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace fenwor::test;
using fenwor::WsDecoder;
using fenwor::wsAcceptFor;
namespace socks5 = fenwor::socks5;

namespace {

// Goes both to the v2ray peer and into the proxy line made by wsProxy; the two have to agree for
// the upgrade to succeed.
const char *kWsPath = "/qel-ws-7c04e1b9";

// What the tests of the suite share: certificates, ports and server processes. They are made once,
// because starting the servers for each test would be slow.
struct Peers {
    std::string dir;
    // The CA of good is the one made known through SSL_CERT_FILE. The CA of untrusted is not, so
    // its server must fail verification.
    TestCerts good, untrusted;
    uint16_t trojanPort = 0, v2rayPort = 0, untrustedPort = 0;
    std::unique_ptr<Peer> trojan, v2ray, trojanUntrusted;
};
// Set for the lifetime of the suite. The static helpers that build proxy lines read it, so they
// must not be called outside a test of this suite.
Peers *g_peers = nullptr;

} // namespace

// The servers live as long as the suite, while each test has its own target and starts its own
// core instance through startCore. The usual course is startCore with proxy lines and rules, then
// through for a single exchange, whose second result names the process that reached the target.
class Interop : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        g_peers = new Peers;
        auto &p = *g_peers;
        p.dir = makeTempDir();
        p.good = makeCerts(p.dir + "/good");
        p.untrusted = makeCerts(p.dir + "/untrusted"); // a CA nobody trusts
        // OpenSSL takes its default CA file from this variable, so the test CA becomes trusted
        // without being installed on the system. It is set before any instance of this suite
        // starts.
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
        // Uses the same password as the first trojan server, so the certificate is the only reason
        // for a connection to it to fail.
        p.trojanUntrusted = std::make_unique<Peer>(std::vector<std::string>{
            "trojan", "--port", std::to_string(p.untrustedPort), "--cert", p.untrusted.cert,
            "--key", p.untrusted.key, "--password", "pw-trojan-1", "--workdir", p.dir + "/trojan2"});
        // The servers are separate processes and need a while before they listen; without the wait
        // the first tests could meet a refused connection.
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
    // The sni is a parameter so that a test can ask the good server for a name its certificate
    // does not cover.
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
        // A new port for each instance, so that a second start within one test does not depend on
        // the first port being free again.
        m_port = freePort();
        // The proxy Direct is appended to the [Proxy] section here, so rules may name it without
        // the caller declaring it.
        std::string text = "[General]\nloglevel = info\ndns-server = 8.8.8.8, 8.8.4.4\n"
                           "routing-domain-resolve = " +
                           std::string(resolve ? "true" : "false") +
                           "\nsocks-interface = 127.0.0.1\nsocks-port = " + std::to_string(m_port) +
                           "\n\n[Proxy]\n" + proxies + "\nDirect = direct\n\n";
        if (!groups.empty())
            text += "[Proxy Group]\n" + groups + "\n\n";
        text += "[Rule]\n" + rules + "\n\n";
        // The id is raised after use, so the running instance has the id m_nextId - 1. The new
        // object is built before the old one in m_core is destroyed, which is why tests that start
        // twice stop the first instance themselves.
        m_core = std::make_unique<CoreInstance>(m_nextId++, text);
        // A failed assertion in a helper leaves only the helper; the calling test goes on.
        ASSERT_TRUE(m_core->start(m_port));
    }
    void TearDown() override
    {
        // A test that has already stopped its instance and reset m_core is skipped here, so it is
        // not stopped twice.
        if (m_core)
            EXPECT_EQ(m_core->stop(), 0);
    }

    // One line through the proxy; returns the answer and which process reached the target.
    std::pair<std::string, pid_t> through(const std::string &host, int atyp)
    {
        // Earlier hits are dropped, so that the count below covers this connection alone.
        m_target.clear();
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        // A refusal is returned as text, for example "reply 5", with -1 in place of a process.
        if (r.reply != 0)
            return {"reply " + std::to_string(r.reply), -1};
        const std::string answer = talk(r.fd, "hello " + host);
        close(r.fd);
        const auto hits = m_target.hits();
        // With no hit or more than one the owner would be ambiguous; -2 then matches no process id
        // and makes the comparison in the test fail.
        return {answer, hits.size() == 1 ? hits[0].owner : -2};
    }

    uint16_t m_port = 0;
    std::unique_ptr<CoreInstance> m_core;
    Target m_target;
    // Static, so the numbers run on from test to test and an id is not reused by a later instance.
    static inline uint16_t m_nextId = 1000;
};

TEST_F(Interop, TrojanOverTlsCarriesIpv4Ipv6AndNames)
{
    startCore(tlsProxy(), "FINAL, T");
    // The target sees the process that opened the connection to it. If that is the trojan server,
    // the traffic went through it and was not sent direct.
    const pid_t peer = g_peers->trojan->pid();
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("target-v4 hello 127.0.0.1"), peer));
    EXPECT_EQ(through("::1", 4), std::make_pair(std::string("target-v6 hello ::1"), peer));
    // The server resolves localhost itself and may choose either family, so only the end of the
    // line is compared.
    const auto named = through("localhost", 3);
    EXPECT_NE(named.first.find(" hello localhost"), std::string::npos) << named.first;
    EXPECT_EQ(named.second, peer);
}

TEST_F(Interop, TrojanOverWebSocketCarriesIpv4Ipv6AndNames)
{
    startCore(wsProxy(), "FINAL, W");
    // Here the v2ray process must be the one that connects, which shows that the WebSocket carrier
    // was used.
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
    // The core runs inside the test process, so a direct connection belongs to our own pid.
    EXPECT_EQ(through("127.0.0.1", 1).second, getpid()) << "direct: our own process connects";
    EXPECT_EQ(through("::1", 4).second, g_peers->trojan->pid());
    // By name: with routing-domain-resolve the name's addresses meet the IP rule.
    const auto named = through("localhost", 3);
    EXPECT_EQ(named.second, named.first.starts_with("target-v4") ? getpid() : g_peers->trojan->pid());
}

TEST_F(Interop, NamesMeetIpRulesOnlyWhenResolutionIsOn)
{
    // Both loopback families are listed, so localhost matches whichever address it resolves to.
    const std::string rules = "IP-CIDR, 127.0.0.0/8;::1/128, Direct\nFINAL, W";
    startCore(wsProxy(), rules, "", /*resolve=*/true);
    EXPECT_EQ(through("localhost", 3).second, getpid());
    // TearDown checks only the last instance, so the stop of this one is checked here.
    EXPECT_EQ(m_core->stop(), 0);
    // Without resolution the name has no address to hold against the IP rule and falls through to
    // FINAL.
    startCore(wsProxy(), rules, "", /*resolve=*/false);
    EXPECT_EQ(through("localhost", 3).second, g_peers->v2ray->pid());
    // Domain rules decide first when they come first.
    EXPECT_EQ(m_core->stop(), 0);
    // Resolution is on again by default, so the name could match the IP rule too; the order of the
    // rules decides.
    startCore(wsProxy(), "DOMAIN-SUFFIX, localhost, W\n" + rules);
    EXPECT_EQ(through("localhost", 3).second, g_peers->v2ray->pid());
}

TEST_F(Interop, LargeTransfersArriveIntactBothWays)
{
    // The text expected in answer to BULK: the numbers 0 to 199999, each followed by a comma,
    // 1,288,890 bytes in all.
    std::string bulk;
    for (int i = 0; i < 200000; ++i)
        bulk += std::to_string(i) + ",";
    std::string upload(1 << 20, 'u');
    // Puts a changing letter at every 997th byte: a at 0, b at 997, c at 1994, and a again at
    // 25922. None of it is a newline, so the target gets the upload as a single line.
    for (size_t i = 0; i < upload.size(); i += 997)
        upload[i] = static_cast<char>('a' + (i / 997) % 26);
    // The two addresses are routed to different carriers, so the loop below covers WebSocket with
    // ::1 and plain trojan with 127.0.0.1.
    startCore(tlsProxy() + "\n" + wsProxy(), "IP-CIDR, ::1/128, W\nFINAL, T");
    for (const char *host : {"127.0.0.1", "::1"}) {
        // SOCKS5 address types: 1 is IPv4, 4 is IPv6. Of the two hosts only ::1 begins with a
        // colon.
        const int atyp = host[0] == ':' ? 4 : 1;
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        ASSERT_EQ(r.reply, 0);
        // The answer is the upload behind the ten characters "target-v4 " or "target-v6 ", so
        // 1,048,576 bytes sent must give 1,048,586 back.
        EXPECT_EQ(talk(r.fd, upload).size(), upload.size() + 10) << host;
        sendAll(r.fd, "BULK\n");
        const std::string got = recvAll(r.fd);
        EXPECT_EQ(got.size(), bulk.size()) << host;
        EXPECT_TRUE(got == bulk) << host;
        close(r.fd);
    }
}

TEST_F(Interop, BurstsArriveWholeWhileTheConnectionStaysOpen)
{
    // Large answers followed by silence, on a connection that stays open: a fast stream is
    // read in batches, and the last part of each burst must still come through on its own,
    // followed by a short exchange. Sizes end at odd places inside records and frames.
    startCore(tlsProxy() + "\n" + wsProxy(), "IP-CIDR, ::1/128, W\nFINAL, T");
    for (const char *host : {"127.0.0.1", "::1"}) {
        const int atyp = host[0] == ':' ? 4 : 1;
        auto r = socksConnect(m_port, host, m_target.port(), atyp);
        ASSERT_EQ(r.reply, 0) << host;
        // The large sizes are 3,149,827 and 8,388,609 bytes; the last is one byte over 64 KiB.
        // Small bursts follow large ones, so a leftover of the batch before would show.
        for (size_t n : {size_t(3 << 20) + 4099, size_t(100000), size_t(8 << 20) + 1, size_t(65537)}) {
            ASSERT_TRUE(sendAll(r.fd, "BURST " + std::to_string(n) + "\n"));
            // The burst is n bytes and a newline. The connection stays open, so the read has to go
            // by length and cannot wait for an end.
            const std::string got = recvExactly(r.fd, n + 1);
            // After a short burst the position in the stream is unknown and the later rounds would
            // mean nothing, hence the assertion.
            ASSERT_EQ(got.size(), n + 1) << host << ": burst of " << n << " stopped short";
            bool intact = got.back() == '\n';
            for (size_t i = 0; intact && i < n; i += 4093)
                intact = got[i] == static_cast<char>('a' + (i * 7 + i / 4093) % 26);
            EXPECT_TRUE(intact) << host << ": burst of " << n;
            // Checks the boundary as well: a surplus byte of the burst would stand in front of
            // this answer.
            EXPECT_EQ(talk(r.fd, "after " + std::to_string(n)),
                      std::string("target-") + (atyp == 1 ? "v4" : "v6") + " after " + std::to_string(n))
                << host;
        }
        close(r.fd);
    }
}

TEST_F(Interop, UntrustedCertificateOrWrongNameIsRefused)
{
    // Untrusted has the right name under an unknown CA, WrongName a trusted CA under another name,
    // and Insecure is the server of Untrusted with verification off. Resolution is off so that
    // localhost does not meet the IP rules and reaches FINAL.
    startCore(trojanLine("Untrusted", g_peers->untrustedPort, ", sni = peer.test") + "\n" +
                  tlsProxy("WrongName", "other.test") + "\n" +
                  trojanLine("Insecure", g_peers->untrustedPort, ", sni = peer.test, tls-insecure = true"),
              "IP-CIDR, 127.0.0.1/32, Untrusted\nIP-CIDR, ::1/128, WrongName\nFINAL, Insecure", "",
              /*resolve=*/false);
    // Reply 1 is the general SOCKS5 failure; -1 shows that through never got as far as the target.
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("reply 1"), pid_t(-1)));
    EXPECT_EQ(through("::1", 4), std::make_pair(std::string("reply 1"), pid_t(-1)));
    EXPECT_TRUE(m_target.hits().empty());
    // The switch that turns checking off is honoured (and only where it is set).
    EXPECT_EQ(through("localhost", 3).second, g_peers->trojanUntrusted->pid());
}

TEST_F(Interop, AChainOnceVerifiedStillGuardsEveryLaterHandshake)
{
    // The WebSocket server issues no session tickets: every connect is a full handshake, and
    // all but the first meet a chain this outbound has verified before. Another chain on the
    // same address, one from a CA nobody trusts, must still be refused, and the first one
    // taken again after that.
    const uint16_t port = freePort();
    auto serve = [&](const TestCerts &certs, const std::string &dir) {
        auto peer = std::make_unique<Peer>(std::vector<std::string>{
            "v2ray-ws", "--port", std::to_string(port), "--cert", certs.cert, "--key", certs.key,
            "--password", "pw-trojan-1", "--ws-path", kWsPath, "--workdir", g_peers->dir + dir});
        EXPECT_TRUE(waitForPort("127.0.0.1", port, 10000)) << "peer on " << port;
        return peer;
    };
    startCore(trojanLine("W", port, ", ws = true, ws-path = " + std::string(kWsPath) + ", sni = peer.test"),
              "FINAL, W");
    auto peer = serve(g_peers->good, "/v2ray-same-1");
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(through("127.0.0.1", 1).second, peer->pid()) << "connect " << i;
    peer.reset();
    peer = serve(g_peers->untrusted, "/v2ray-same-2");
    EXPECT_EQ(through("127.0.0.1", 1), std::make_pair(std::string("reply 1"), pid_t(-1)));
    peer.reset();
    peer = serve(g_peers->good, "/v2ray-same-3");
    EXPECT_EQ(through("127.0.0.1", 1).second, peer->pid());
}

TEST_F(Interop, FallbackGroupUsesTheNextMemberWhenTheFirstIsDown)
{
    // Nothing listens on this port, so the dial to the first member is refused instead of hanging.
    const uint16_t dead = freePort();
    startCore(trojanLine("Dead", dead, ", sni = peer.test") + "\n" + wsProxy(),
              "FINAL, Fallback", "Fallback = fallback, Dead, W, check-interval = 600");
    // Repeated, because later connections must be carried as well as the one that first meets the
    // dead member.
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
    // While the first member is down the second carries the traffic. This is the starting point
    // for the move back.
    EXPECT_EQ(through("127.0.0.1", 1).second, g_peers->v2ray->pid());
    // Has to use the good certificate and pw-trojan-1, since the line written for this port by
    // trojanLine expects both.
    Peer lateTrojan({"trojan", "--port", std::to_string(later), "--cert", g_peers->good.cert,
                     "--key", g_peers->good.key, "--password", "pw-trojan-1", "--workdir",
                     g_peers->dir + "/trojan-late"});
    ASSERT_TRUE(waitForPort("127.0.0.1", later, 10000));
    pid_t owner = -1;
    // Tries up to 40 times with pauses of 100 ms, so for at least four seconds before giving up,
    // and ends as soon as the late server is seen.
    for (int i = 0; i < 40 && owner != lateTrojan.pid(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        owner = through("127.0.0.1", 1).second;
    }
    EXPECT_EQ(owner, lateTrojan.pid());
    // The late server is a local object and goes away before TearDown runs. Stopping the core here
    // ends it while its first member still exists, and the reset keeps TearDown from stopping it
    // again.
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
        // Ends our sending side only; the receiving side remains open for the answer.
        shutdown(r.fd, SHUT_WR);
        std::string answer;
        char c;
        // Stops at the newline and does not wait for the end of the connection, which the trojan
        // carriers need not bring about here.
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
    // The connection is never accepted by us, but the kernel completes the TCP handshake from the
    // listen queue. The dial therefore succeeds and the TLS handshake waits for an answer that
    // does not come.
    const int silent = listenLoopback(silentPort);
    ASSERT_GE(silent, 0);
    startCore(trojanLine("Silent", silentPort, ", sni = peer.test") + "\n" + wsProxy(),
              "FINAL, Fallback", "Fallback = fallback, Silent, W, check-interval = 600");
    m_target.clear();
    const auto t0 = std::chrono::steady_clock::now();
    // The client's limit of 20 s has to exceed the 10 s the first attempt takes, or the client
    // would give up before the next member is tried.
    auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1, 20000);
    ASSERT_EQ(r.reply, 0);
    // Leaves five seconds beyond the timeout of the first member for the second one to connect.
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
    // With -WWW, s_server serves files relative to its working directory, which is why the
    // directory is passed along.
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
        // For an https address curl opens a CONNECT tunnel and checks the certificate itself
        // against the test CA, so the TLS session must pass through the proxy unaltered.
        EXPECT_EQ(runOutput(curl + "--cacert " + g_peers->good.ca + " https://127.0.0.1:" +
                            std::to_string(tlsPort) + "/hello.txt"),
                  "hello over tls\n")
            << "CONNECT via " << rule;
        const std::string page = "http://127.0.0.1:" + std::to_string(plain.port()) + "/page?x=1";
        EXPECT_EQ(runOutput(curl + page), "origin") << "GET via " << rule;
        // The origin outlives both rounds and its list keeps growing, so the request of this round
        // is the last entry.
        const auto heads = plain.heads();
        ASSERT_FALSE(heads.empty());
        EXPECT_TRUE(heads.back().starts_with("GET /page?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" +
                                             std::to_string(plain.port()) + "\r\n"))
            << heads.back();
        EXPECT_EQ(heads.back().find("Proxy-Connection"), std::string::npos) << heads.back();
        // Stopped within the loop, because the next startCore would otherwise build a new instance
        // while this one still runs. After the last round TearDown finds nothing left to do.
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
    // The assertion macros that return need a void function, so the failure is only recorded above
    // and the function leaves by hand with an empty tally.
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
    // Losing a datagram is tolerated within the limit below; delivering a damaged one is not.
    EXPECT_EQ(t.intact, t.received) << table;
    // UDP promises no delivery, so up to 10 of the 1000 datagrams may be missing.
    EXPECT_GE(t.received, 990) << "loss over 1 %: " << table;
    // The tally is const, so a size that never came back cannot be looked up with the index
    // operator; count guards at, which would throw.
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
    // The largest size, 8192, must survive here too, as the byte stream carries each packet with
    // its own length.
    udpTable("udp_trojan_tls", m_port, echo.port(), {4, 64, 512, 1400, 4096, 8192});
    const auto senders = echo.senders();
    ASSERT_FALSE(senders.empty());
    EXPECT_EQ(senders.back(), g_peers->trojan->pid()) << "the datagrams left from the trojan server";
}

// The v2ray 4.34 trojan server builds each answer packet (address, length, CRLF, payload) in a
// 2,048-byte buffer and cuts the payload to fit while the length field still promises all of
// it, so an answer over 2,037 bytes (11 bytes of header for an IPv4 source) breaks the stream;
// it also forwards a datagram over 2,048 bytes as several 2,048-byte ones, and exits when it
// cannot write an answer. The table here stops at its limit; 8 KiB over WebSocket is shown
// against our own server below.
TEST_F(Interop, UdpDatagramsTravelThroughTrojanOverWebSocket)
{
    UdpEcho echo;
    startCore(wsProxy(), "FINAL, W", "", /*resolve=*/false);
    udpTable("udp_trojan_ws", m_port, echo.port(), {4, 64, 512, 1400, 2037});
    auto senders = echo.senders();
    ASSERT_FALSE(senders.empty());
    EXPECT_EQ(senders.back(), g_peers->v2ray->pid()) << "the datagrams left from the v2ray server";
    // The first instance is ended before the second one starts, and its stop is checked here
    // because TearDown will see only the second.
    EXPECT_EQ(m_core->stop(), 0);
    m_core.reset();

    // A direct rule for the echo's address: they leave from our own process.
    startCore(wsProxy(), "IP-CIDR, 127.0.0.1/32, Direct\nFINAL, W", "", /*resolve=*/false);
    UdpAssociation a(m_port);
    ASSERT_GE(a.fd, 0);
    // Only 20 datagrams on loopback, so none may be lost, unlike in the large table.
    EXPECT_EQ(udpExchange(a, echo.port(), {64, 2037}, 20).intact, 20);
    senders = echo.senders();
    // The list still holds the senders of the first part, so only the last entry speaks for the
    // direct rule.
    EXPECT_EQ(senders.back(), getpid());
}

namespace {

// A trojan-over-WebSocket server of our own, for what the v2ray peer cannot carry: it takes
// one connection at a time, checks the request header, sends datagrams on to their IPv4
// address and writes the answers back cut into frames at random places, so that packets
// span frames and share them, in text, binary and fragmented messages.
class WsUdpServer {
public:
    // The trojan request begins with the SHA-224 of the password in hex: 28 bytes become 56
    // characters, kept in m_hash for comparison. The socket listens before the thread starts, so
    // port() is valid and clients can queue as soon as the constructor returns. The thread comes
    // last because it uses all that is set up before it.
    WsUdpServer(const TestCerts &certs, const std::string &password, const std::string &path)
        : m_path(path)
    {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned len = 0;
        EVP_Digest(password.data(), password.size(), md, &len, EVP_sha224(), nullptr);
        for (unsigned i = 0; i < len; ++i) {
            char hex[3];
            std::snprintf(hex, sizeof hex, "%02x", md[i]);
            m_hash += hex;
        }
        m_ctx = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(m_ctx, certs.cert.c_str());
        SSL_CTX_use_PrivateKey_file(m_ctx, certs.key.c_str(), SSL_FILETYPE_PEM);
        m_listen = listenLoopback(m_port);
        // Non-blocking, because serve empties this socket by reading until a read fails.
        m_udp = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK, 0);
        m_thread = std::thread([this] { run(); });
    }
    // The loops look at m_stop between waits of 100 ms. The join has to come before the sockets
    // are closed and the context is freed, as the thread still uses them until then.
    ~WsUdpServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
        ::close(m_udp);
        SSL_CTX_free(m_ctx);
    }
    uint16_t port() const { return m_port; }
    // Read by the test while the server thread counts, so the counters are atomic.
    int packets() const { return m_packets; }
    int connectionsEnded() const { return m_ended; }
    // The next answer goes out with its CRLF broken: nothing tells where the next one starts.
    void breakNextAnswer() { m_breakNext = true; }
    // Empty as long as the client kept to the protocol. The text is copied under the lock, since
    // the server thread may be writing it.
    std::string problem()
    {
        std::lock_guard lock(m_mutex);
        return m_problem;
    }

private:
    void fail(const std::string &why)
    {
        std::lock_guard lock(m_mutex);
        // Keeps the first problem only, so that the cause is not overwritten by errors that follow
        // from it.
        if (m_problem.empty())
            m_problem = why;
    }
    void run()
    {
        // A second client waits in the listen queue until serve returns. The wait is limited to
        // 100 ms so that a stop is noticed without a connection coming in.
        while (!m_stop) {
            pollfd p{m_listen, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0)
                continue;
            const int fd = accept(m_listen, nullptr, nullptr);
            if (fd < 0)
                continue;
            serve(fd);
            ::close(fd);
            // Counted after the close, so a test that sees the number rise knows that the old
            // connection is gone.
            ++m_ended;
        }
    }
    // Reads what TLS has now into `into`; false at the end of the connection.
    bool readSome(SSL *ssl, std::string &into)
    {
        char buf[16384];
        // Reads until OpenSSL has nothing more to give. This needs the non-blocking socket set up
        // in serve; on a blocking one the last SSL_read would wait.
        for (;;) {
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n > 0) {
                into.append(buf, static_cast<size_t>(n));
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            // SSL_get_error also looks at the thread's error queue, so an old entry left there
            // could make a later call report the wrong thing.
            ERR_clear_error();
            // Wanting to read or write means only that nothing more is there now. Anything else is
            // the end or an error; bytes collected before it stay in the buffer and can still be
            // handled.
            return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
        }
    }
    bool writeAll(SSL *ssl, int fd, const std::string &data)
    {
        size_t at = 0;
        while (at < data.size() && !m_stop) {
            // After a WANT result the position has not moved, so the call is repeated with the
            // same data and length, as OpenSSL requires.
            const int n = SSL_write(ssl, data.data() + at, static_cast<int>(data.size() - at));
            if (n > 0) {
                at += static_cast<size_t>(n);
                continue;
            }
            const int e = SSL_get_error(ssl, n);
            ERR_clear_error();
            if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ)
                return false;
            // A TLS write may first need to read, so the wait is for the direction OpenSSL names.
            // Its limit lets the loop notice a stop.
            pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
            poll(&p, 1, 100);
        }
        // False also when a stop interrupted the write halfway.
        return at == data.size();
    }
    // Frames from a server carry no mask. Lengths below 126 fit in the second byte; longer ones
    // are written as 126 and two bytes, high byte first, so 300 becomes 126, 1, 44. The payload
    // must stay under 65,536 bytes; frames passes at most 6000.
    static std::string frame(unsigned opcode, bool fin, std::string_view payload)
    {
        std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (payload.size() < 126) {
            f += static_cast<char>(payload.size());
        } else {
            f += static_cast<char>(126);
            f += static_cast<char>(payload.size() >> 8);
            f += static_cast<char>(payload.size() & 0xff);
        }
        return f.append(payload);
    }
    // The whole of `out` as messages of one to three frames, cut at random places.
    std::string frames(const std::string &out)
    {
        // Each message takes 1 to 6000 bytes of the output regardless of packet borders. For a
        // message of 5000 bytes in three parts, draws of 1200 and 2900 give frames of 1200, 2900
        // and 900 bytes, of which only the third has the final bit.
        std::string wire;
        size_t at = 0;
        while (at < out.size()) {
            const size_t message = std::min(out.size() - at, size_t(1 + m_rng() % 6000));
            const unsigned parts = 1 + m_rng() % 3;
            size_t done = 0;
            for (unsigned i = 0; i < parts || done < message; ++i) {
                const bool last = i + 1 >= parts;
                // The last part takes all that remains, so no byte is lost. Earlier parts may be
                // empty, which gives the client frames of length zero to deal with.
                const size_t n = last ? message - done : std::min(message - done, size_t(m_rng() % 3000));
                // Only the first frame of a message names its type, text or binary; those after it
                // are continuations with opcode 0.
                const unsigned op = i > 0 ? 0x0 : (m_rng() % 2 ? 0x1 : 0x2);
                wire += frame(op, last, std::string_view(out).substr(at + done, n));
                done += n;
            }
            at += message;
        }
        return wire;
    }
    // Handles one client from the TLS handshake to the end: the upgrade is read on a blocking
    // socket, then the socket is made non-blocking and a loop moves packets both ways. Leaving the
    // loop for whatever reason ends the connection, which run then closes and counts.
    void serve(int fd)
    {
        SSL *ssl = SSL_new(m_ctx);
        SSL_set_fd(ssl, fd);
        // Limits each blocking read during the handshake and the upgrade to five seconds, so a
        // silent client cannot hold the thread for good.
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        std::string in;
        size_t headEnd = std::string::npos;
        if (SSL_accept(ssl) == 1) {
            char buf[4096];
            while (headEnd == std::string::npos && in.size() < 16384) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<size_t>(n));
                // Searches all that has arrived so far, so a blank line split between two reads is
                // found as well.
                headEnd = in.find("\r\n\r\n");
            }
        }
        const std::string keyField = "Sec-WebSocket-Key: ";
        const size_t key = in.find(keyField);
        // The key must lie inside the head; a match beyond it would belong to data sent after the
        // upgrade.
        if (headEnd == std::string::npos || !in.starts_with("GET " + m_path + " HTTP/1.1\r\n") ||
            key == std::string::npos || key > headEnd) {
            fail("no WebSocket upgrade: " + in.substr(0, 64));
            SSL_free(ssl);
            return;
        }
        const size_t keyEnd = in.find("\r\n", key);
        const std::string accept = wsAcceptFor(in.substr(key + keyField.size(), keyEnd - key - keyField.size()));
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        if (!writeAll(ssl, fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                               "Connection: Upgrade\r\nSec-WebSocket-Accept: " + accept + "\r\n\r\n")) {
            SSL_free(ssl);
            return;
        }
        // Whatever followed the head already belongs to the first frames. The loop starts with it
        // and must not wait for more before looking at it.
        std::string raw = in.substr(headEnd + 4), stream, control;
        WsDecoder decoder;
        bool headerSeen = false;
        bool open = true;
        while (open && !m_stop) {
            // Bytes held by OpenSSL or in raw are invisible to poll, so waiting with either
            // present could delay data that is already here. The UDP socket is watched too, as
            // answers come without the client sending anything.
            if (SSL_pending(ssl) == 0 && raw.empty()) {
                pollfd p[2] = {{fd, POLLIN, 0}, {m_udp, POLLIN, 0}};
                if (poll(p, 2, 100) <= 0)
                    continue;
            }
            // Even when the connection has ended, the bytes read before the end go through this
            // round; the loop condition stops the next one.
            open = readSome(ssl, raw);
            boost::system::error_code ec;
            const size_t payload = decoder.feed(raw.data(), raw.size(), control, ec);
            if (ec) {
                fail("bad WebSocket frame from the client");
                break;
            }
            // The decoder unwraps in place and returns the length of the payload now at the front.
            // A frame may end in a later read, so the decoder lives as long as the connection.
            stream.append(raw.data(), payload);
            raw.clear();
            if (decoder.closed())
                break;
            size_t at = 0;
            // The fixed part of the request is 56 characters of hash, CRLF and a command byte, 59
            // bytes together; the address starts after it.
            if (!headerSeen && stream.size() >= 59) {
                const long addr = socks5::addressLength(std::string_view(stream).substr(59));
                if (addr < 0 || stream.compare(0, 56, m_hash) != 0 || stream.compare(56, 2, "\r\n") != 0 ||
                    stream[58] != '\x03') {
                    fail("bad trojan request header");
                    break;
                }
                // An IPv4 address takes 7 bytes, so the whole header is 59 + 7 + 2 = 68 bytes. If
                // less is here, nothing is consumed and the check is repeated with the next data.
                if (addr > 0 && stream.size() >= 59 + static_cast<size_t>(addr) + 2) {
                    if (stream.compare(59 + addr, 2, "\r\n") != 0) {
                        fail("bad trojan request header end");
                        break;
                    }
                    headerSeen = true;
                    at = 59 + static_cast<size_t>(addr) + 2;
                }
            }
            // Handles each complete packet that has arrived. A partial one ends the loop and stays
            // in stream until the rest comes.
            while (headerSeen) {
                const auto p = socks5::parseTrojanPacket(std::string_view(stream).substr(at));
                if (p.status == socks5::Status::Fail) {
                    fail("bad trojan UDP packet");
                    open = false;
                }
                if (p.status != socks5::Status::Done)
                    break;
                // Moves on before the address is judged, so a packet for another address type is
                // skipped and not parsed again forever.
                at += p.consumed;
                ++m_packets;
                if (p.address.size() != 7 || p.address[0] != '\x01')
                    continue; // only IPv4 targets here
                sockaddr_in to{};
                to.sin_family = AF_INET;
                // Address and port are in network byte order on both sides, so they are copied
                // without conversion.
                std::memcpy(&to.sin_addr, p.address.data() + 1, 4);
                std::memcpy(&to.sin_port, p.address.data() + 5, 2);
                sendto(m_udp, p.payload.data(), p.payload.size(), 0, reinterpret_cast<sockaddr *>(&to), sizeof to);
            }
            stream.erase(0, at);
            // Answers that are in now go back together, cut anywhere.
            std::string out;
            // Larger than any UDP datagram can be, so a read never cuts one short.
            std::vector<char> dgram(70000);
            for (;;) {
                sockaddr_in from{};
                socklen_t fromLen = sizeof from;
                const ssize_t n = recvfrom(m_udp, dgram.data(), dgram.size(), 0,
                                           reinterpret_cast<sockaddr *>(&from), &fromLen);
                if (n < 0)
                    break;
                // Builds the answer packet: address type, address, port, length with the high byte
                // first, CRLF, payload. A payload of 8192 bytes has the length bytes 0x20 and
                // 0x00.
                out += '\x01';
                out.append(reinterpret_cast<const char *>(&from.sin_addr), 4);
                out.append(reinterpret_cast<const char *>(&from.sin_port), 2);
                out += static_cast<char>(n >> 8);
                out += static_cast<char>(n & 0xff);
                // The exchange clears the flag in the same step, so one request damages one answer
                // only.
                out += m_breakNext.exchange(false) ? "!!" : "\r\n";
                out.append(dgram.data(), static_cast<size_t>(n));
            }
            if (!out.empty() && !writeAll(ssl, fd, frames(out)))
                break;
        }
        SSL_free(ssl);
    }

    std::string m_path, m_hash;
    SSL_CTX *m_ctx = nullptr;
    int m_listen = -1, m_udp = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_packets{0};
    std::atomic<int> m_ended{0};
    std::atomic<bool> m_breakNext{false};
    // A fixed seed, so that the sequence of random cuts starts the same way in each run.
    std::mt19937 m_rng{16};
    std::mutex m_mutex;
    std::string m_problem;
    std::thread m_thread;
};

} // namespace

// Datagrams up to 8 KiB over WebSocket, with answers whose packets span frames and share them.
TEST_F(Interop, UdpDatagramsUpTo8KiBCrossWebSocketFramesCutAnywhere)
{
    UdpEcho echo;
    WsUdpServer server(g_peers->good, "pw-own-ws", "/own-ws");
    startCore("D = trojan, 127.0.0.1, " + std::to_string(server.port()) +
                  ", password = pw-own-ws, ws = true, ws-path = /own-ws, sni = peer.test",
              "FINAL, D", "", /*resolve=*/false);
    // 2038 is the first size beyond what the v2ray server can answer.
    udpTable("udp_own_ws", m_port, echo.port(), {4, 64, 512, 1400, 2038, 4096, 8192});
    // Counts what reached the server, so a shortfall here tells loss on the way out from loss on
    // the way back.
    EXPECT_GE(server.packets(), 990);
    EXPECT_EQ(server.problem(), "");
}

// Covers the whole process, including the server and the echo in the test, so only a difference
// between two readings means anything.
size_t heapInUse()
{
    return mallinfo2().uordblks;
}

// A server that sends a malformed packet: the carrier is given up (the broken answer is not
// passed on), the next datagram opens a new one, and carriers given up are not kept.
TEST_F(Interop, UdpCarrierWithAMalformedAnswerIsReplacedAndFreed)
{
    UdpEcho echo;
    WsUdpServer server(g_peers->good, "pw-own-ws", "/own-ws");
    startCore("D = trojan, 127.0.0.1, " + std::to_string(server.port()) +
                  ", password = pw-own-ws, ws = true, ws-path = /own-ws, sni = peer.test",
              "FINAL, D", "", /*resolve=*/false);
    UdpAssociation a(m_port);
    ASSERT_GE(a.fd, 0);
    const std::string head = udpHeader(echo.port());
    auto breakOnce = [&] {
        server.breakNextAnswer();
        // Noted before the datagram goes out; afterwards the carrier might already have ended and
        // the wait would miss it.
        const int ended = server.connectionsEnded();
        const std::string d = head + "broken";
        send(a.fd, d.data(), d.size(), 0);
        // Waits up to two seconds, 200 steps of 10 ms, for the server to see its connection end.
        for (int i = 0; i < 200 && server.connectionsEnded() == ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server.connectionsEnded() > ended;
    };
    ASSERT_TRUE(breakOnce()) << "the core closed the carrier";
    pollfd p{a.fd, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 200), 0) << "nothing of the broken answer came back";
    EXPECT_EQ(udpExchange(a, echo.port(), {64, 8192}, 20).intact, 20) << "a new carrier carries on";

    // Taken after one carrier was broken and replaced, so memory that is set aside once on first
    // use does not count as growth.
    const size_t before = heapInUse();
    for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(breakOnce()) << i;
        // Opens the new carrier that the next round breaks, and shows that the association still
        // works.
        ASSERT_EQ(udpExchange(a, echo.port(), {64}, 1).intact, 1) << i;
    }
    // Signed, because the heap may have shrunk and an unsigned difference would wrap to a huge
    // number.
    const long growth = static_cast<long>(heapInUse()) - static_cast<long>(before);
    // 64 KiB over 40 carriers leaves about 1,638 bytes for each, room for noise but not for
    // keeping a TLS connection with its buffers.
    EXPECT_LT(growth, 64 * 1024) << "40 carriers given up are still held: " << growth << " bytes";
}

TEST_F(Interop, HealthCountsDialsThroughTheServersOnly)
{
    const uint16_t dead = freePort();
    startCore(tlsProxy() + "\n" + trojanLine("Dead", dead, ", sni = peer.test"),
              "DOMAIN-SUFFIX, localhost, Direct\nIP-CIDR, 127.0.0.1/32, T\nFINAL, Dead", "",
              /*resolve=*/false);
    // startCore raises the number after using it, so the running instance is one below.
    const uint16_t id = m_nextId - 1;
    // Filled with ones so that the check below can tell a zeroed result from an untouched one.
    fenwor_health_t h{1, 1, 1, 1, 1, 1};
    EXPECT_FALSE(fenwor_health(uint16_t(id + 1), &h)) << "no such instance";
    EXPECT_EQ(h.dials_ok + h.dials_failed + h.failed_since_ok, 0u) << "zeroed when not running";
    EXPECT_FALSE(fenwor_health(id, nullptr));
    ASSERT_TRUE(fenwor_health(id, &h));
    EXPECT_EQ(h.dials_ok + h.dials_failed, 0u);
    EXPECT_EQ(h.ms_since_ok, -1) << "no success yet";

    EXPECT_EQ(through("127.0.0.1", 1).second, g_peers->trojan->pid());
    EXPECT_EQ(through("localhost", 3).second, getpid()) << "direct: not a dial through a server";
    // Reply 5 is SOCKS5 for a refused connection, and each round has to count as one failed dial.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(through("::1", 4).first, "reply 5");
    ASSERT_TRUE(fenwor_health(id, &h));
    EXPECT_EQ(h.dials_ok, 1u);
    EXPECT_EQ(h.dials_failed, 3u);
    EXPECT_EQ(h.failed_since_ok, 3u);
    EXPECT_GE(h.ms_since_ok, 0);
    // The instance started before its last success, so the time since the start cannot be the
    // shorter one.
    EXPECT_GE(h.ms_since_start, h.ms_since_ok);

    // A success starts the run of failures again.
    EXPECT_EQ(through("127.0.0.1", 1).second, g_peers->trojan->pid());
    ASSERT_TRUE(fenwor_health(id, &h));
    EXPECT_EQ(h.dials_ok, 2u);
    EXPECT_EQ(h.failed_since_ok, 0u);
    // The success happened just now; an age counted from the first one or from the start could be
    // larger.
    EXPECT_LT(h.ms_since_ok, 1000);
}

// ---------------------------------------------------------------- spare carriers

namespace {

// A TCP forwarder in front of a real server that records every connection it carries (when it
// came, bytes each way, when each side ended it). An end is passed on as a half-close and the
// connection is closed once both sides ended. A connection can be ended, or sent a stray byte,
// from the server's side. One thread polls everything; commands run on it.
class CountingForwarder {
public:
    struct Conn {
        std::chrono::steady_clock::time_point accepted, clientEndedAt;
        size_t up = 0, down = 0; // client to server, server to client
        bool open = true;        // until both sides ended
        bool clientEnded = false, serverEnded = false;
    };

    explicit CountingForwarder(uint16_t upstream) : m_upstream(upstream)
    {
        m_listen = listenLoopback(m_port, 64);
        EXPECT_GE(m_listen, 0);
        EXPECT_EQ(pipe(m_wake), 0);
        m_thread = std::thread([this] { loop(); });
    }
    ~CountingForwarder()
    {
        m_stop = true;
        poke();
        m_thread.join();
        for (auto &p : m_pairs)
            closePair(p, false);
        close(m_listen);
        close(m_wake[0]);
        close(m_wake[1]);
    }
    uint16_t port() const { return m_port; }
    std::vector<Conn> conns()
    {
        std::lock_guard lock(m_mutex);
        return m_conns;
    }
    // Waits until pred(conns()) holds; false when it did not within the limit.
    bool waitFor(const std::function<bool(const std::vector<Conn> &)> &pred, int timeoutMs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (std::chrono::steady_clock::now() < end) {
            if (pred(conns()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return pred(conns());
    }
    // Waits until connection i has had the server's answer and then nothing for a while: the
    // handshakes are done.
    bool waitSettled(size_t i)
    {
        std::pair<size_t, size_t> last{0, 0};
        auto since = std::chrono::steady_clock::now();
        return waitFor(
            [&](const std::vector<Conn> &c) {
                const auto now = std::chrono::steady_clock::now();
                if (c.size() <= i || c[i].down == 0 || !c[i].open) {
                    since = now;
                    return false;
                }
                const std::pair<size_t, size_t> seen{c[i].up, c[i].down};
                if (seen != last) {
                    last = seen;
                    since = now;
                }
                return now - since >= std::chrono::milliseconds(150);
            },
            3000);
    }
    // Closes connection i on both sides, as a server that drops it; done when this returns.
    void endFromServer(size_t i)
    {
        run([this, i] { closePair(m_pairs[i], false); });
    }
    // Until release(), connections from index `from` on get nothing from the server: a slow
    // handshake.
    void holdAnswersFrom(size_t from) { m_holdFrom = from; }
    void release()
    {
        run([this] { m_holdFrom = SIZE_MAX; });
    }
    // Sends bytes to the client on connection i, as a server speaking out of turn.
    void sendToClient(size_t i, const std::string &bytes)
    {
        run([this, i, bytes] { sendAll(m_pairs[i].client, bytes); });
    }

private:
    struct Pair {
        int client = -1, server = -1;
        size_t index = 0;
        bool clientDone = false, serverDone = false; // nothing more comes from that side
    };
    void poke() { (void)!write(m_wake[1], "x", 1); }
    void run(std::function<void()> f)
    {
        std::promise<void> done;
        {
            std::lock_guard lock(m_mutex);
            m_commands.push_back([&] {
                f();
                done.set_value();
            });
        }
        poke();
        done.get_future().wait();
    }
    // Closes both sides now.
    void closePair(Pair &p, bool byClient)
    {
        if (p.client < 0)
            return;
        endSide(p, byClient);
        endSide(p, !byClient);
    }
    // One side has ended (its end read, or a send to it failed): pass it on; close both once
    // both have.
    void endSide(Pair &p, bool client)
    {
        if (p.client < 0 || (client ? p.clientDone : p.serverDone))
            return;
        (client ? p.clientDone : p.serverDone) = true;
        shutdown(client ? p.server : p.client, SHUT_WR);
        std::lock_guard lock(m_mutex);
        auto &c = m_conns[p.index];
        if (client) {
            c.clientEnded = true;
            c.clientEndedAt = std::chrono::steady_clock::now();
        } else {
            c.serverEnded = true;
        }
        if (p.clientDone && p.serverDone) {
            close(p.client);
            close(p.server);
            p.client = p.server = -1;
            c.open = false;
        }
    }
    void loop()
    {
        char buf[65536];
        while (!m_stop) {
            std::vector<pollfd> fds{{m_listen, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
            std::vector<std::pair<size_t, bool>> who; // pair, from the client
            for (size_t i = 0; i < m_pairs.size(); ++i)
                if (m_pairs[i].client >= 0) {
                    if (!m_pairs[i].clientDone) {
                        fds.push_back({m_pairs[i].client, POLLIN, 0});
                        who.emplace_back(i, true);
                    }
                    // Held only while the client is there to be kept waiting.
                    if ((i >= m_holdFrom && !m_pairs[i].clientDone) || m_pairs[i].serverDone)
                        continue;
                    fds.push_back({m_pairs[i].server, POLLIN, 0});
                    who.emplace_back(i, false);
                }
            if (poll(fds.data(), fds.size(), 100) <= 0)
                continue;
            if (fds[1].revents) {
                (void)!read(m_wake[0], buf, sizeof buf);
                std::vector<std::function<void()>> commands;
                {
                    std::lock_guard lock(m_mutex);
                    commands.swap(m_commands);
                }
                for (auto &f : commands)
                    f();
                continue; // the set of descriptors may have changed
            }
            if (fds[0].revents) {
                const int c = accept(m_listen, nullptr, nullptr);
                if (c >= 0) {
                    const int s = connectTcp("127.0.0.1", m_upstream);
                    std::lock_guard lock(m_mutex);
                    m_pairs.push_back({c, s, m_conns.size()});
                    m_conns.push_back({std::chrono::steady_clock::now(), {}, 0, 0, s >= 0, s < 0, s < 0});
                    if (s < 0) {
                        close(c);
                        m_pairs.back().client = -1;
                    }
                }
            }
            for (size_t k = 2; k < fds.size(); ++k) {
                if (!fds[k].revents)
                    continue;
                Pair &p = m_pairs[who[k - 2].first];
                if (p.client < 0)
                    continue;
                const bool fromClient = who[k - 2].second;
                const ssize_t n = recv(fromClient ? p.client : p.server, buf, sizeof buf, 0);
                if (n <= 0) {
                    endSide(p, fromClient);
                    continue;
                }
                {
                    // Counted before it is passed on: whoever reads it then sees it counted.
                    std::lock_guard lock(m_mutex);
                    (fromClient ? m_conns[p.index].up : m_conns[p.index].down) += static_cast<size_t>(n);
                }
                if (!sendAll(fromClient ? p.server : p.client, std::string(buf, n)))
                    endSide(p, !fromClient); // the other side is gone
            }
        }
    }

    uint16_t m_upstream, m_port = 0;
    int m_listen = -1, m_wake[2] = {-1, -1};
    std::atomic<bool> m_stop{false};
    std::atomic<size_t> m_holdFrom{SIZE_MAX};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<Conn> m_conns;                    // under m_mutex
    std::vector<std::function<void()>> m_commands; // under m_mutex
    std::vector<Pair> m_pairs;                    // the loop thread's own
};

struct Carrier {
    const char *name;
    bool ws;
};
const Carrier kCarriers[] = {{"TLS", false}, {"WebSocket", true}};

} // namespace

class Spare : public Interop {
protected:
    // A core whose only outbound reaches the carrier's server through the forwarder.
    void startThrough(const CountingForwarder &fwd, const Carrier &c)
    {
        const std::string line =
            "S = trojan, 127.0.0.1, " + std::to_string(fwd.port()) + ", password = " +
            (c.ws ? "pw-ws-2" : "pw-trojan-1") + ", sni = peer.test" +
            (c.ws ? ", ws = true, ws-path = " + std::string(kWsPath) : std::string());
        startCore(line, "FINAL, S", "", /*resolve=*/false);
    }
    // One connection through the core, talked to and closed; then the spare it leaves is open
    // and done with its handshakes.
    void firstConnectionLeavesASpare(CountingForwarder &fwd)
    {
        auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1);
        ASSERT_EQ(r.reply, 0);
        EXPECT_EQ(talk(r.fd, "one"), "target-v4 one");
        close(r.fd);
        ASSERT_TRUE(fwd.waitSettled(1)) << "a second server connection opened and settled";
    }
    static uint16_t upstream(const Carrier &c)
    {
        return c.ws ? g_peers->v2rayPort : g_peers->trojanPort;
    }
};

TEST_F(Spare, TheNextConnectionGoesOverTheCarrierOpenedAheadOfIt)
{
    for (const auto &c : kCarriers) {
        SCOPED_TRACE(c.name);
        CountingForwarder fwd(upstream(c));
        startThrough(fwd, c);
        firstConnectionLeavesASpare(fwd);
        const auto before = fwd.conns();
        ASSERT_EQ(before.size(), 2u);
        const auto asked = std::chrono::steady_clock::now();

        auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1);
        ASSERT_EQ(r.reply, 0);
        const std::string answer = talk(r.fd, "two");
        EXPECT_EQ(answer, "target-v4 two");
        const auto after = fwd.conns();
        EXPECT_LT(after[1].accepted, asked);
        EXPECT_GT(after[1].up, before[1].up) << "the request went over the spare";
        EXPECT_GE(after[1].down, before[1].down + answer.size()) << "and the answer came back on it";
        // Taking it opens the next one.
        EXPECT_TRUE(fwd.waitFor([](const auto &v) { return v.size() == 3; }, 3000));
        close(r.fd);
        EXPECT_EQ(m_core->stop(), 0);
        m_core.reset();
    }
}

TEST_F(Spare, AConnectionWhileTheSpareIsOnItsWayWaitsForIt)
{
    for (const auto &c : kCarriers) {
        SCOPED_TRACE(c.name);
        CountingForwarder fwd(upstream(c));
        fwd.holdAnswersFrom(1); // the spare's handshake stalls
        startThrough(fwd, c);
        auto r1 = socksConnect(m_port, "127.0.0.1", m_target.port(), 1);
        ASSERT_EQ(r1.reply, 0);
        EXPECT_EQ(talk(r1.fd, "one"), "target-v4 one");
        close(r1.fd);
        ASSERT_TRUE(fwd.waitFor([](const auto &v) { return v.size() == 2; }, 3000));

        auto second = std::async(std::launch::async,
                                 [&] { return socksConnect(m_port, "127.0.0.1", m_target.port(), 1); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fwd.conns().size(), 2u) << "the second connection opened a carrier of its own";
        fwd.release();
        auto r2 = second.get();
        ASSERT_EQ(r2.reply, 0);
        const auto before = fwd.conns()[1];
        EXPECT_EQ(talk(r2.fd, "two"), "target-v4 two");
        EXPECT_GT(fwd.conns()[1].up, before.up) << "the request went over the spare";
        close(r2.fd);
        EXPECT_EQ(m_core->stop(), 0);
        m_core.reset();
    }
}

TEST_F(Spare, ASpareTheServerEndedOrSpokeOnIsNotUsed)
{
    for (const bool ended : {true, false})
        for (const auto &c : kCarriers) {
            SCOPED_TRACE(std::string(c.name) + (ended ? ": ended" : ": stray byte"));
            CountingForwarder fwd(upstream(c));
            startThrough(fwd, c);
            firstConnectionLeavesASpare(fwd);
            const size_t spareUp = fwd.conns()[1].up;
            if (ended)
                fwd.endFromServer(1);
            else
                fwd.sendToClient(1, std::string(1, '\x17'));
            const auto asked = std::chrono::steady_clock::now();

            auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1);
            ASSERT_EQ(r.reply, 0);
            EXPECT_EQ(talk(r.fd, "two"), "target-v4 two");
            const auto after = fwd.conns();
            ASSERT_GE(after.size(), 3u);
            EXPECT_GE(after[2].accepted, asked) << "a fresh carrier";
            // At most a close_notify (24 bytes) after the handshake; the request is more.
            EXPECT_LT(after[1].up - spareUp, 60u) << "the request did not go over the spare";
            if (!ended)
                EXPECT_TRUE(fwd.waitFor([](const auto &v) { return v[1].clientEnded; }, 2000))
                    << "the core closed the spare the server spoke on";
            close(r.fd);
            EXPECT_EQ(m_core->stop(), 0);
            m_core.reset();
        }
}

TEST_F(Spare, AnUnusedSpareIsClosedAfterItsLifeAndNotReplaced)
{
    for (const auto &c : kCarriers) {
        SCOPED_TRACE(c.name);
        CountingForwarder fwd(upstream(c));
        startThrough(fwd, c);
        firstConnectionLeavesASpare(fwd);
        ASSERT_TRUE(fwd.waitFor([](const auto &v) { return v[1].clientEnded; }, 8000))
            << "the core has not closed the spare";
        const auto v = fwd.conns();
        const auto life = v[1].clientEndedAt - v[1].accepted;
        EXPECT_GT(life, std::chrono::milliseconds(1500));
        EXPECT_LT(life, std::chrono::milliseconds(5000));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(fwd.conns().size(), 2u) << "an expired spare does not open another";
        EXPECT_EQ(m_core->stop(), 0);
        m_core.reset();
    }
}

TEST_F(Spare, StoppingWithASpareOpenEndsAtOnceAndLeavesNoSocket)
{
    // Held: the spare's handshake stalls and a second connection waits for it.
    for (const bool held : {false, true})
        for (const auto &c : kCarriers) {
            SCOPED_TRACE(std::string(c.name) + (held ? ": while opening, with a waiter" : ": open"));
            CountingForwarder fwd(upstream(c));
            const int descriptors = countDescriptors();
            if (held)
                fwd.holdAnswersFrom(1);
            startThrough(fwd, c);
            std::future<SocksResult> waiter;
            if (held) {
                auto r = socksConnect(m_port, "127.0.0.1", m_target.port(), 1);
                ASSERT_EQ(r.reply, 0);
                EXPECT_EQ(talk(r.fd, "one"), "target-v4 one");
                close(r.fd);
                ASSERT_TRUE(fwd.waitFor([](const auto &v) { return v.size() == 2; }, 3000));
                waiter = std::async(std::launch::async,
                                    [&] { return socksConnect(m_port, "127.0.0.1", m_target.port(), 1); });
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            } else {
                firstConnectionLeavesASpare(fwd);
            }
            ASSERT_TRUE(fwd.conns()[1].open);
            const auto t0 = std::chrono::steady_clock::now();
            EXPECT_EQ(m_core->stop(), 0);
            EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
            m_core.reset();
            if (held) {
                const auto r = waiter.get();
                EXPECT_NE(r.reply, 0) << "the waiting connection ended without a success";
                if (r.fd >= 0)
                    close(r.fd);
            }
            EXPECT_TRUE(fwd.waitFor(
                [](const auto &v) {
                    return std::all_of(v.begin(), v.end(), [](const auto &x) { return !x.open; });
                },
                1000))
                << "every server connection ended with the instance";
            EXPECT_TRUE(fwd.conns()[1].clientEnded) << "the core closed the spare";
            int now = countDescriptors();
            for (int i = 0; i < 100 && now != descriptors; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                now = countDescriptors();
            }
            EXPECT_EQ(now, descriptors) << "no socket outlives the instance";
        }
}
