// fenwor_connections: the live list of where each client connection went.
#include "fenwor.h"
#include "test_support.h"

#include <boost/json/src.hpp>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace fenwor::test;
using namespace std::chrono;
namespace json = boost::json;

namespace {

constexpr uint16_t kId = 4711;

// A direct rule for loopback addresses and "localhost", a node for names with "odd" in them
// that accepts TCP and never answers its TLS handshake, so those connections stay open while
// their dial waits.
std::string routingConfig(uint16_t port, uint16_t blackholePort)
{
    // The order of the rules counts: the tests expect index 1 for the IP-CIDR rule, counting from
    // zero. The password, server name and node port are there to be searched for in the output,
    // where they must not appear.
    return "[General]\nloglevel = info\nsocks-interface = 127.0.0.1\nsocks-port = " + std::to_string(port) +
           "\n\n[Proxy]\nDirect = direct\n"
           "Node = trojan, 127.0.0.1, " +
           std::to_string(blackholePort) +
           ", password = hunter2-secret, sni = node.invalid\n\n"
           "[Proxy Group]\nAuto = fallback, Node, check-interval = 0\n\n"
           "[Rule]\nDOMAIN-SUFFIX, localhost, Direct\nIP-CIDR, 127.0.0.0/8, Direct\n"
           "DOMAIN-KEYWORD, odd, Auto\nFINAL, Direct\n";
}

// Fetches the list through a buffer of exactly this capacity. The 0x7f filling proves that the
// terminating zero was written by the call, and the length must leave room for it. A refusal gives
// an empty string, with the code in rc.
std::string read(size_t capacity, int64_t *rc = nullptr)
{
    std::string buf(capacity, '\x7f');
    const int64_t n = fenwor_connections(kId, buf.data(), buf.size());
    if (rc)
        *rc = n;
    if (n < 0)
        return {};
    EXPECT_LT(size_t(n), capacity);
    EXPECT_EQ(buf[size_t(n)], '\0');
    return buf.substr(0, size_t(n));
}

// Bad JSON fails the test but returns an empty object, so waitFor can go on polling.
json::object parse(const std::string &text)
{
    json::error_code ec;
    json::value v = json::parse(text, ec);
    EXPECT_FALSE(ec) << "not JSON: " << text;
    if (ec || !v.is_object())
        return {};
    return v.as_object();
}

// Waits (bounded) until the list holds at least `n` connections.
json::object waitFor(size_t n)
{
    json::object o;
    // Sixty tries 100 ms apart give about six seconds. When they run out the last list is returned
    // as it is, so the caller must check the count itself.
    for (int i = 0; i < 60; ++i) {
        o = parse(read(1 << 20));
        if (o.contains("connections") && o.at("connections").as_array().size() >= n)
            return o;
        std::this_thread::sleep_for(100ms);
    }
    return o;
}

// The result points into list, which must outlive it; null means no entry has that host.
const json::object *find(const json::object &list, const std::string &host)
{
    for (const auto &c : list.at("connections").as_array())
        if (c.as_object().at("host").as_string() == host)
            return &c.as_object();
    return nullptr;
}

// A listening socket from which nothing is accepted or answered: the system completes the TCP
// connection, and the TLS handshake then waits.
struct Blackhole {
    int fd = -1;
    uint16_t port = 0;
    Blackhole() { fd = listenLoopback(port, 256); }
    ~Blackhole() { close(fd); }
};

} // namespace

TEST(Connections, NotRunningAndBadBuffersAreRefused)
{
    char buf[256];
    buf[0] = 'x';
    EXPECT_EQ(fenwor_connections(kId, buf, sizeof buf), FENWOR_ERR_NOT_RUNNING);
    EXPECT_EQ(buf[0], '\0');
    // No core runs here either, yet the null buffer is what gets reported: it is refused before
    // the missing instance.
    EXPECT_EQ(fenwor_connections(kId, nullptr, 100), FENWOR_ERR_ARGUMENT);

    Blackhole hole;
    const uint16_t port = freePort();
    CoreInstance core(kId, routingConfig(port, hole.port));
    ASSERT_TRUE(core.start(port));
    EXPECT_EQ(fenwor_connections(kId, nullptr, 100), FENWOR_ERR_ARGUMENT);
    EXPECT_EQ(fenwor_connections(kId, buf, 8), FENWOR_ERR_ARGUMENT);
    EXPECT_EQ(buf[0], '\0') << "a refusal still leaves an empty text";
    // 96 bytes are enough for an empty list; the capacity test below allows no refusal from that
    // size up.
    const auto empty = parse(read(96));
    EXPECT_EQ(empty.at("connections").as_array().size(), 0u);
    EXPECT_EQ(empty.at("total").as_int64(), 0);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(fenwor_connections(kId, buf, sizeof buf), FENWOR_ERR_NOT_RUNNING);
}

TEST(Connections, EachConnectionWithItsRuleRouteAndBytesButNoSecret)
{
    Target target;
    Blackhole hole;
    const uint16_t port = freePort();
    CoreInstance core(kId, routingConfig(port, hole.port));
    ASSERT_TRUE(core.start(port));

    auto byAddress = socksConnect(port, "127.0.0.1", target.port(), 1);
    ASSERT_EQ(byAddress.reply, 0);
    EXPECT_EQ(talk(byAddress.fd, "hello"), "target-v4 hello");
    auto byName = socksConnect(port, "LocalHost", target.port(), 3);
    ASSERT_EQ(byName.reply, 0);
    // Odd characters in a name: quotes, a backslash, bytes that are no UTF-8, and a real
    // multi-byte character. (The SOCKS5 reader refuses control characters and spaces.)
    const std::string odd = std::string("odd\"q\\b\xff\xc3(\xed\xa0\x80") + "\xe4\xb8\xad.example";
    // This needs its own thread: the call blocks until the proxy replies, and the reply waits for
    // a dial that gets no answer.
    std::thread oddClient([&] {
        auto r = socksConnect(port, odd, 443, 3, 8000);
        if (r.fd >= 0)
            close(r.fd);
    });
    // Its answer comes when the stop ends its dial, also when an assertion ends the test early.
    struct StopAndJoin {
        CoreInstance &core;
        std::thread &t;
        // The stop must come before the join, since it ends the dial the thread is waiting for.
        // Without the join, an early return would destroy a joinable thread, which terminates the
        // program.
        ~StopAndJoin()
        {
            core.stop();
            t.join();
        }
    } joiner{core, oddClient};

    const json::object list = waitFor(3);
    ASSERT_EQ(list.at("connections").as_array().size(), 3u) << json::serialize(list);
    EXPECT_EQ(list.at("total").as_int64(), 3);
    EXPECT_EQ(list.at("omitted").as_int64(), 0);

    const json::object *a = find(list, "127.0.0.1");
    ASSERT_TRUE(a);
    EXPECT_EQ(a->at("port").as_int64(), target.port());
    EXPECT_EQ(a->at("rule").as_string(), "IP-CIDR");
    EXPECT_EQ(a->at("rule_index").as_int64(), 1);
    EXPECT_EQ(a->at("via").as_string(), "Direct");
    EXPECT_EQ(a->at("route").as_string(), "direct");
    EXPECT_EQ(a->at("up").as_int64(), 6) << "\"hello\\n\" went up";
    // "target-v4 hello" is 15 characters, and the newline makes 16.
    EXPECT_EQ(a->at("down").as_int64(), 16);
    EXPECT_FALSE(a->contains("rule_value"));

    const json::object *n = find(list, "localhost");
    ASSERT_TRUE(n) << "names are listed as asked for, lower case";
    EXPECT_EQ(n->at("rule").as_string(), "DOMAIN-SUFFIX");
    EXPECT_EQ(n->at("rule_value").as_string(), "localhost");

    // The odd name comes back as it was sent, with the broken bytes replaced.
    const std::string expected = std::string("odd\"q\\b\xef\xbf\xbd\xef\xbf\xbd(\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd") +
                                 "\xe4\xb8\xad.example";
    // Each broken byte gives one U+FFFD: FF, the C3 that "(" cuts short, and the three bytes ED A0
    // 80, which encode a surrogate. That makes five, while "(" and the valid three-byte character
    // are kept.
    const json::object *o = find(list, expected);
    ASSERT_TRUE(o) << json::serialize(list);
    EXPECT_EQ(o->at("rule").as_string(), "DOMAIN-KEYWORD");
    // The group is named as the rule gave it, not its member Node, and the entry is listed while
    // the dial is still under way.
    EXPECT_EQ(o->at("via").as_string(), "Auto");
    EXPECT_EQ(o->at("route").as_string(), "proxy");
    EXPECT_EQ(o->at("port").as_int64(), 443);

    // Newest first, each with its own number.
    const auto &arr = list.at("connections").as_array();
    for (size_t i = 1; i < arr.size(); ++i) {
        // Two connections may open within the same millisecond, so ages may be equal; the numbers
        // must strictly fall.
        EXPECT_LE(arr[i - 1].as_object().at("age_ms").as_int64(), arr[i].as_object().at("age_ms").as_int64());
        EXPECT_GT(arr[i - 1].as_object().at("id").as_int64(), arr[i].as_object().at("id").as_int64());
    }

    // Checked on the raw text, because parsing and serializing again would hide a missing escape.
    const std::string raw = read(1 << 20);
    EXPECT_EQ(raw.find("hunter2"), std::string::npos) << "no password";
    EXPECT_EQ(raw.find(std::to_string(hole.port)), std::string::npos) << "no server of a proxy";
    EXPECT_EQ(raw.find("node.invalid"), std::string::npos);
    for (unsigned char c : raw)
        EXPECT_GE(c, 0x20) << "control characters are escaped";

    close(byAddress.fd);
    close(byName.fd);
}

TEST(Connections, TheTextAlwaysFitsAndDropsTheOldestFirst)
{
    Target target;
    Blackhole hole;
    const uint16_t port = freePort();
    CoreInstance core(kId, routingConfig(port, hole.port));
    ASSERT_TRUE(core.start(port));
    std::vector<int> fds;
    // Connection 0 sends 1 byte and connection 39 sends 40, so entry k of a list with the newest
    // first must show 40 - k bytes up.
    for (int i = 0; i < 40; ++i) {
        auto r = socksConnect(port, "127.0.0.1", target.port(), 1);
        ASSERT_EQ(r.reply, 0);
        fds.push_back(r.fd);
        // Tell them apart: connection i sends i+1 bytes.
        ASSERT_TRUE(sendAll(r.fd, std::string(size_t(i), 'x') + "\n"));
        std::this_thread::sleep_for(2ms);
    }
    const json::object all = waitFor(40);
    ASSERT_EQ(all.at("connections").as_array().size(), 40u);
    // Every capacity gives a whole JSON text or a refusal; never a cut one.
    const size_t full = json::serialize(all).size() + 64;
    size_t lastKept = 0;
    // Capacities run 1, 8, 15 and so on. The 64 spare bytes in full allow for ages gaining digits
    // between reads, so the last capacity, less than 7 below full, must hold all 40.
    for (size_t cap = 1; cap <= full; cap += 7) {
        int64_t rc = 0;
        const std::string text = read(cap, &rc);
        if (rc < 0) {
            // Only a buffer too small even for an empty list may be refused; from 96 bytes up,
            // entries are left out instead.
            EXPECT_EQ(rc, FENWOR_ERR_ARGUMENT);
            EXPECT_LT(cap, 96u);
            continue;
        }
        const json::object o = parse(text);
        const auto &arr = o.at("connections").as_array();
        EXPECT_EQ(o.at("total").as_int64(), 40);
        // What was left out is counted, so 3 entries kept must come with 37 omitted.
        EXPECT_EQ(int64_t(arr.size()) + o.at("omitted").as_int64(), 40);
        EXPECT_GE(arr.size(), lastKept) << "a larger buffer never holds fewer";
        lastKept = arr.size();
        // What is kept are the newest: the last connections opened, which sent the most.
        for (size_t k = 0; k < arr.size(); ++k)
            EXPECT_EQ(arr[k].as_object().at("up").as_int64(), int64_t(40 - k)) << "capacity " << cap;
    }
    EXPECT_EQ(lastKept, 40u);
    for (int fd : fds)
        close(fd);
    EXPECT_EQ(core.stop(), 0);
}

TEST(Connections, ReadersOnOtherThreadsWhileConnectionsOpenAndClose)
{
    Target target;
    Blackhole hole;
    const uint16_t port = freePort();
    CoreInstance core(kId, routingConfig(port, hole.port));
    ASSERT_TRUE(core.start(port));
    std::atomic<bool> stop{false};
    std::atomic<int> reads{0}, bad{0};
    std::vector<std::thread> readers;
    // The readers use buffers of 200, 1700 and 3200 bytes, so whole and shortened lists are both
    // read under load. t is captured by value because the loop goes on changing it.
    for (int t = 0; t < 3; ++t)
        readers.emplace_back([&, t] {
            std::string buf(size_t(200 + 1500 * t), '\0');
            while (!stop) {
                const int64_t n = fenwor_connections(kId, buf.data(), buf.size());
                json::error_code ec;
                // A negative n stops the test before it is used as a size. Otherwise the comma
                // runs the parse first and then yields ec, so any text that is not whole JSON
                // counts as bad.
                if (n < 0 || (json::parse(std::string_view(buf.data(), size_t(n)), ec), ec))
                    ++bad;
                ++reads;
                std::this_thread::sleep_for(1ms);
            }
        });
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c)
        clients.emplace_back([&] {
            const auto until = steady_clock::now() + 2s;
            while (steady_clock::now() < until) {
                auto r = socksConnect(port, "127.0.0.1", target.port(), 1);
                if (r.fd >= 0) {
                    talk(r.fd, "ping");
                    close(r.fd);
                }
                // The client gives up after 300 ms while the node stays silent, so connections
                // also vanish from the list in the middle of a dial.
                auto o = socksConnect(port, "odd.example", 443, 3, 300); // given up while it dials
                if (o.fd >= 0)
                    close(o.fd);
            }
        });
    // The clients finish first, so the readers run through the whole time connections open and
    // close.
    for (auto &c : clients)
        c.join();
    stop = true;
    for (auto &r : readers)
        r.join();
    // Guards against an empty success: zero bad reads means little if hardly any read took place.
    EXPECT_GT(reads.load(), 100);
    EXPECT_EQ(bad.load(), 0);
    EXPECT_EQ(core.stop(), 0);
}
