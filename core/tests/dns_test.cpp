// Name lookups of the core against the system resolver, run in a private network and mount
// namespace: /etc/resolv.conf names a fake name server on 127.0.0.1:53 that counts the questions
// it gets, answers names under ok.test with 127.0.0.1 and never answers names under hang.test.
#include "fenwor.h"
#include "test_support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>

using namespace fenwor::test;
using namespace std::chrono;

namespace {

bool g_skip = false;

// Enters a network namespace with only loopback (up) and a mount namespace in which
// /etc/resolv.conf is ours. Must run before any thread starts.
bool enterPrivateNetwork(std::string &why)
{
    if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0) {
        why = std::string("unshare: ") + strerror(errno);
        return false;
    }
    if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        why = std::string("making / private: ") + strerror(errno);
        return false;
    }
    const std::string conf = makeTempDir() + "/resolv.conf";
    std::ofstream(conf) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
    if (mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        why = std::string("bind-mounting resolv.conf: ") + strerror(errno);
        return false;
    }
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    const bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, true) &&
                    ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    if (!up)
        why = std::string("bringing loopback up: ") + strerror(errno);
    return up;
}

// The fake name server: UDP on 127.0.0.1:53, one thread.
class FakeDns {
public:
    FakeDns()
    {
        m_fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(53);
        if (bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            ADD_FAILURE() << "fake name server cannot bind 127.0.0.1:53: " << strerror(errno);
        m_thread = std::thread([this] { serve(); });
    }
    ~FakeDns()
    {
        m_stop = true;
        m_thread.join();
        close(m_fd);
    }
    // Questions (of any type) asked for this name so far.
    int asked(const std::string &name)
    {
        std::lock_guard lock(m_mutex);
        return m_asked.count(name) ? m_asked[name] : 0;
    }
    bool waitAsked(const std::string &name, int timeoutMs = 5000)
    {
        for (int i = 0; i < timeoutMs / 20; ++i) {
            if (asked(name) > 0)
                return true;
            std::this_thread::sleep_for(milliseconds(20));
        }
        return false;
    }

private:
    void serve()
    {
        unsigned char buf[512];
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            if (poll(&p, 1, 50) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr *>(&from), &len);
            if (n < 12)
                continue;
            // The question: labels, then type and class.
            std::string name;
            size_t i = 12;
            while (i < size_t(n) && buf[i] != 0 && buf[i] < 64) {
                if (!name.empty())
                    name += '.';
                name.append(reinterpret_cast<char *>(buf + i + 1), std::min<size_t>(buf[i], n - i - 1));
                i += buf[i] + 1u;
            }
            if (i + 5 > size_t(n))
                continue;
            const int qtype = buf[i + 1] << 8 | buf[i + 2];
            const size_t questionEnd = i + 5;
            {
                std::lock_guard lock(m_mutex);
                ++m_asked[name];
            }
            if (name.ends_with(".hang.test"))
                continue; // never answered
            const bool known = name.ends_with(".ok.test");
            std::string r(reinterpret_cast<char *>(buf), questionEnd);
            r[2] = char(0x81);
            r[3] = char(known ? 0x80 : 0x83); // NOERROR or NXDOMAIN
            r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
            if (known && qtype == 1) { // A: 127.0.0.1; other types: no data
                r[7] = 1;
                r += std::string("\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04\x7f\x00\x00\x01", 16);
            }
            sendto(m_fd, r.data(), r.size(), 0, reinterpret_cast<sockaddr *>(&from), len);
        }
    }

    int m_fd = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::map<std::string, int> m_asked;
};

// Greeting and CONNECT by name in one write, without waiting for anything.
int requestByName(uint16_t proxyPort, const std::string &host, uint16_t port)
{
    const int fd = connectTcp("127.0.0.1", proxyPort, 15000);
    std::string r("\x05\x01\x00\x05\x01\x00\x03", 7);
    r += static_cast<char>(host.size());
    r += host;
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xff);
    if (fd >= 0)
        sendAll(fd, r);
    return fd;
}

// The CONNECT reply code of a connection opened by requestByName; -1 when none came.
int replyOf(int fd)
{
    const std::string r = recvExactly(fd, 12);
    return r.size() == 12 ? static_cast<unsigned char>(r[3]) : -1;
}

std::string config(uint16_t port, const std::string &proxies, const std::string &rules)
{
    return "[General]\nloglevel = info\nrouting-domain-resolve = true\nsocks-interface = 127.0.0.1\n"
           "socks-port = " +
           std::to_string(port) + "\n\n[Proxy]\n" + proxies + "\n\n[Rule]\n" + rules + "\n";
}

class Dns : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (g_skip)
            GTEST_SKIP() << "no private network namespace (QEL_ALLOW_SKIP is set)";
    }
    FakeDns m_dns;
    Target m_target;
};

} // namespace

TEST_F(Dns, AHangingLookupDelaysNeitherOtherConnectionsNorTheStop)
{
    const uint16_t port = freePort();
    const std::string text =
        config(port, "Direct = direct\nBlock = reject", "IP-CIDR, 127.0.0.0/8, Direct\nFINAL, Block");
    auto core = std::make_unique<CoreInstance>(700, text);
    ASSERT_TRUE(core->start(port));

    const int hung = requestByName(port, "www.hang.test", m_target.port());
    ASSERT_TRUE(m_dns.waitAsked("www.hang.test")) << "the lookup for routing was never made";

    // While that lookup hangs, names and addresses are served as usual.
    auto byName = socksConnect(port, "www.ok.test", m_target.port(), 3);
    ASSERT_EQ(byName.reply, 0) << "a lookup of another name waited behind the hung one";
    EXPECT_EQ(talk(byName.fd, "by name"), "target-v4 by name") << "the IP rule sent it direct";
    close(byName.fd);
    auto byAddress = socksConnect(port, "127.0.0.1", m_target.port(), 1);
    ASSERT_EQ(byAddress.reply, 0);
    close(byAddress.fd);

    // The hung lookup gives up inside the handshake limit and the name is routed by name:
    // FINAL, which refuses.
    EXPECT_EQ(replyOf(hung), 0x02);
    close(hung);

    // A stop with lookups still hanging returns at once, and the same id and port start again.
    std::vector<int> pending;
    for (const char *name : {"a.hang.test", "b.hang.test", "c.hang.test"})
        pending.push_back(requestByName(port, name, m_target.port()));
    for (const char *name : {"a.hang.test", "b.hang.test", "c.hang.test"})
        ASSERT_TRUE(m_dns.waitAsked(name));
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(proxy_stop(700));
    EXPECT_EQ(core->stop(), 0);
    EXPECT_LT(steady_clock::now() - t0, seconds(1)) << "the stop waited for a lookup";
    for (int fd : pending) {
        EXPECT_TRUE(closedByPeer(fd, 1000));
        close(fd);
    }
    core = std::make_unique<CoreInstance>(700, text);
    ASSERT_TRUE(core->start(port));
    auto again = socksConnect(port, "127.0.0.1", m_target.port(), 1);
    ASSERT_EQ(again.reply, 0);
    close(again.fd);
    EXPECT_EQ(core->stop(), 0);
}

// Which names are looked up to be routed: only those an IP rule could send elsewhere. Names are
// routed to a trojan member nobody listens for, so nothing but the core asks the name server;
// a name that goes direct is looked up by the direct dial in any case.
TEST_F(Dns, NamesAreLookedUpOnlyWhenAnIpRuleCouldChangeTheirWay)
{
    const uint16_t deadPort = freePort();
    const std::string proxies = "Node = trojan, 127.0.0.1, " + std::to_string(deadPort) +
                                ", password = pw, sni = peer.test\nDirect = direct\n\n"
                                "[Proxy Group]\nFallback = fallback, Node, check-interval = 600";
    const std::string tunnelTail = "DOMAIN-SUFFIX, ipa.ok.test, Direct\n"
                                   "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n"
                                   "DOMAIN-SUFFIX, video.ok.test, Fallback\n"
                                   "DOMAIN-KEYWORD, google, Fallback\n"
                                   "FINAL, Fallback";
    const std::string global = tunnelTail;
    const std::string smart = "IP-CIDR, 1.0.1.0/24;10.0.0.0/8, Direct\n"
                              "DOMAIN-SUFFIX, news.ok.test, Direct\n" + tunnelTail;
    const std::string relay = "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n"
                              "DOMAIN-SUFFIX, api.ok.test, Fallback\n"
                              "FINAL, Direct";
    struct Case {
        const char *mode;
        const std::string &rules;
        std::string name;
        bool lookedUp;
    };
    const Case cases[] = {
        {"global", global, "plain.g.ok.test", false},
        {"global", global, "www.video.ok.test", false},
        {"global", global, "google.g.ok.test", false},
        {"smart", smart, "plain.s.ok.test", true},     // the mainland blocks could send it direct
        {"smart", smart, "www.video.s.ok.test", true}, // likewise: the blocks come first
        {"relay", relay, "www.api.ok.test", false},    // through the relay either way
        {"relay", relay, "other.r.ok.test", true},     // the relay's IP rule could take it
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.mode) + " " + c.name);
        const uint16_t port = freePort();
        CoreInstance core(701, config(port, proxies, c.rules));
        ASSERT_TRUE(core.start(port));
        const int fd = requestByName(port, c.name, m_target.port());
        EXPECT_NE(replyOf(fd), -1) << "the connection got no answer";
        close(fd);
        EXPECT_EQ(m_dns.asked(c.name) > 0, c.lookedUp);
        EXPECT_EQ(core.stop(), 0);
    }
}

int main(int argc, char **argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    std::string why;
    if (!enterPrivateNetwork(why)) {
        if (!std::getenv("QEL_ALLOW_SKIP")) {
            std::fprintf(stderr, "dns test: cannot make a private network namespace (%s); these "
                                 "tests need root. Set QEL_ALLOW_SKIP=1 to skip them.\n",
                         why.c_str());
            return 1;
        }
        g_skip = true;
    }
    return RUN_ALL_TESTS();
}
