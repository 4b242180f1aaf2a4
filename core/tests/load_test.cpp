// Many connections at once through a real instance: every byte arrives intact, nothing leaks
// once it stops, and a stop with all of them active is quick.
#include "fenwor.h"
#include "test_support.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <malloc.h>
#include <random>

#ifdef FENWOR_LEAK_SANITIZER
extern "C" int __lsan_do_recoverable_leak_check();
#endif

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace fenwor::test;
using namespace std::chrono;

namespace {

constexpr int kConnections = 1000;

// The echo server (same process) closes its side a moment after ours goes: allow for that.
int openDescriptors(int expected = -1)
{
    const auto end = steady_clock::now() + seconds(2);
    int n = countDescriptors();
    while (expected >= 0 && n != expected && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        n = countDescriptors();
    }
    return n;
}

// Bytes the process has allocated and not freed.
size_t heapInUse()
{
    const auto m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// Frees that other threads still owe (the echo server's connection ends) come a moment late.
size_t heapSettled(size_t limit)
{
    const auto end = steady_clock::now() + seconds(2);
    size_t n = heapInUse();
    while (n > limit && steady_clock::now() < end) {
        std::this_thread::sleep_for(milliseconds(20));
        n = heapInUse();
    }
    return n;
}

void raiseDescriptorLimit()
{
    rlimit r{};
    getrlimit(RLIMIT_NOFILE, &r);
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
}

// An echo server on its own thread.
class EchoServer {
public:
    EchoServer() : m_acceptor(m_ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))
    {
        m_acceptor.listen(4096);
        asio::co_spawn(m_ioc, accept(), asio::detached);
        m_thread = std::thread([this] { m_ioc.run(); });
    }
    ~EchoServer()
    {
        m_ioc.stop();
        m_thread.join();
    }
    uint16_t port() const { return m_acceptor.local_endpoint().port(); }

private:
    asio::awaitable<void> accept()
    {
        for (;;) {
            auto [ec, s] = co_await m_acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
            if (ec)
                co_return;
            asio::co_spawn(m_ioc, echo(std::move(s)), asio::detached);
        }
    }
    static asio::awaitable<void> echo(tcp::socket s)
    {
        char buf[16384];
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
            if (ec)
                break;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf, n), asio::as_tuple(asio::use_awaitable));
            if (wec)
                break;
        }
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    }

    asio::io_context m_ioc;
    tcp::acceptor m_acceptor;
    std::thread m_thread;
};

asio::awaitable<bool> socksHandshake(tcp::socket &s, uint16_t proxy, uint16_t target)
{
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), proxy),
                                         asio::as_tuple(asio::use_awaitable));
    if (ec)
        co_return false;
    unsigned char req[] = {5, 1, 0, 5, 1, 0, 1, 127, 0, 0, 1,
                           static_cast<unsigned char>(target >> 8), static_cast<unsigned char>(target)};
    auto [wec, w] = co_await asio::async_write(s, asio::buffer(req), asio::as_tuple(asio::use_awaitable));
    unsigned char rep[12];
    auto [rec, r] = co_await asio::async_read(s, asio::buffer(rep), asio::as_tuple(asio::use_awaitable));
    co_return !wec && !rec && rep[1] == 0 && rep[3] == 0;
}

// Sends `size` bytes of a pattern unique to `seed` and checks the echo byte for byte.
asio::awaitable<void> roundTrip(uint16_t proxy, uint16_t target, int seed, size_t size,
                                std::atomic<int> &ok, std::atomic<int> &bad)
{
    auto ex = co_await asio::this_coro::executor;
    tcp::socket s(ex);
    if (!co_await socksHandshake(s, proxy, target)) {
        ++bad;
        co_return;
    }
    std::string data(size, '\0');
    std::mt19937 rng(static_cast<unsigned>(seed));
    for (auto &c : data)
        c = static_cast<char>(rng());
    std::string back(size, '\0');
    using namespace asio::experimental::awaitable_operators;
    auto writer = [&]() -> asio::awaitable<void> {
        co_await asio::async_write(s, asio::buffer(data), asio::as_tuple(asio::use_awaitable));
        boost::system::error_code ignored;
        s.shutdown(tcp::socket::shutdown_send, ignored);
    };
    auto reader = [&]() -> asio::awaitable<size_t> {
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(back), asio::as_tuple(asio::use_awaitable));
        co_return n;
    };
    const size_t n = co_await (writer() && reader());
    (n == size && back == data ? ok : bad)++;
}

std::string config(uint16_t port, const std::string &proxy = "Direct = direct",
                   const std::string &target = "Direct")
{
    return "[General]\nloglevel = warning\nsocks-port = " + std::to_string(port) +
           "\n[Proxy]\n" + proxy + "\n[Rule]\nFINAL, " + target + "\n";
}

struct Tally {
    int ok = 0, bad = 0;
};

// `count` round trips at once through each proxy port, each with its own data; bounded at
// 60 s. They run on a thread of their own, whose allocator caches go with it.
Tally roundTrips(const std::vector<uint16_t> &proxies, uint16_t target, int count)
{
    std::atomic<int> ok{0}, bad{0};
    std::thread([&] {
        asio::io_context ioc;
        for (uint16_t proxy : proxies)
            for (int i = 0; i < count; ++i)
                asio::co_spawn(ioc, roundTrip(proxy, target, i, 16384 + static_cast<size_t>(i) * 61, ok, bad),
                               asio::detached);
        ioc.run_for(seconds(60));
    }).join();
    return {ok.load(), bad.load()};
}

// The clients' reactor descriptors exist before and after, so they do not count as leaks.
void warmClients()
{
    asio::io_context ioc;
    tcp::socket warm(ioc);
    warm.open(tcp::v4());
    asio::steady_timer t(ioc);
}

// Allowance for what the process keeps between runs (the main thread's allocator cache).
// Clients and echo servers run on threads that end before the count, so their caches do not
// count. A leak of one relay buffer, one TLS object or fifty bytes per connection over a
// thousand connections is well above it.
constexpr size_t kHeapSlack = 48 * 1024;

// After a run: the heap is back where it was (plain build), or LeakSanitizer finds no block
// that nothing points to any more (sanitizer build, where it owns malloc and keeps no counts).
void expectNothingLeaked(size_t heapBefore, const std::string &run)
{
#ifdef FENWOR_LEAK_SANITIZER
    (void)heapBefore;
    EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0) << "unreachable blocks after " << run;
#else
    const size_t heapAfter = heapSettled(heapBefore + kHeapSlack);
    const long growth = static_cast<long>(heapAfter) - static_cast<long>(heapBefore);
    ::testing::Test::RecordProperty("heap_growth_bytes", std::to_string(growth));
    EXPECT_LE(heapAfter, heapBefore + kHeapSlack) << "heap in use grew by " << growth << " bytes over " << run;
#endif
}

// A few round trips through a fresh instance first: what the process sets up once (OpenSSL's
// tables, the clients' reactor) is not a leak of the run measured after it.
void warmUp(uint16_t id, const std::string &proxy = "Direct = direct", const std::string &target = "Direct")
{
    warmClients();
    EchoServer echo;
    const uint16_t port = freePort();
    CoreInstance warm(id, config(port, proxy, target));
    ASSERT_TRUE(warm.start(port));
    EXPECT_EQ(roundTrips({port}, echo.port(), 5).ok, 5);
    EXPECT_EQ(warm.stop(), 0);
}

} // namespace

TEST(Load, ThousandConnectionsArriveIntactAndNothingLeaks)
{
    raiseDescriptorLimit();
    warmUp(899);
    const int fdsBefore = openDescriptors();
    const size_t heapBefore = heapInUse();
    {
        EchoServer echo;
        const uint16_t port = freePort();
        CoreInstance core(900, config(port));
        ASSERT_TRUE(core.start(port));
        const auto t = roundTrips({port}, echo.port(), kConnections);
        EXPECT_EQ(t.ok, kConnections);
        EXPECT_EQ(t.bad, 0);
        EXPECT_EQ(core.stop(), 0);
    }
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "every socket of the instance is closed after stop";
    expectNothingLeaked(heapBefore, std::to_string(kConnections) + " connections");
}

// The same through the real peers, so TLS and WebSocket streams, their sessions and the
// trojan framing are covered: instance A over TLS to the trojan server, B over WebSocket.
TEST(Load, ConnectionsThroughTrojanAndWebSocketPeersLeakNothing)
{
    raiseDescriptorLimit();
    const std::string dir = makeTempDir();
    const auto certs = makeCerts(dir + "/certs");
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    const uint16_t trojanPort = freePort(), v2rayPort = freePort();
    Peer trojan({"trojan", "--port", std::to_string(trojanPort), "--cert", certs.cert, "--key",
                 certs.key, "--password", "pw-load", "--workdir", dir + "/trojan"});
    Peer v2ray({"v2ray-ws", "--port", std::to_string(v2rayPort), "--cert", certs.cert, "--key",
                certs.key, "--password", "pw-load", "--ws-path", "/load", "--workdir", dir + "/v2ray"});
    for (uint16_t p : {trojanPort, v2rayPort})
        ASSERT_TRUE(waitForPort("127.0.0.1", p, 10000)) << "peer on " << p;
    const std::string tls = "T = trojan, 127.0.0.1, " + std::to_string(trojanPort) +
                            ", password = pw-load, sni = peer.test";
    const std::string ws = "W = trojan, 127.0.0.1, " + std::to_string(v2rayPort) +
                           ", password = pw-load, ws = true, ws-path = /load, sni = peer.test";
    warmUp(903, tls, "T");
    warmUp(904, ws, "W");
    const int fdsBefore = openDescriptors();
    const size_t heapBefore = heapInUse();
    constexpr int kEach = 300;
    {
        EchoServer echo;
        const uint16_t a = freePort(), b = freePort();
        CoreInstance coreA(905, config(a, tls, "T")), coreB(906, config(b, ws, "W"));
        ASSERT_TRUE(coreA.start(a));
        ASSERT_TRUE(coreB.start(b));
        const auto t = roundTrips({a, b}, echo.port(), kEach);
        EXPECT_EQ(t.ok, 2 * kEach);
        EXPECT_EQ(t.bad, 0);
        EXPECT_EQ(coreA.stop(), 0);
        EXPECT_EQ(coreB.stop(), 0);
    }
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "every socket of both instances is closed";
    expectNothingLeaked(heapBefore, std::to_string(2 * kEach) + " connections through the peers");
}

TEST(Load, StopWithAThousandActiveConnectionsIsQuick)
{
    raiseDescriptorLimit();
    warmUp(907);
    const int fdsBefore = openDescriptors();
    const size_t heapBefore = heapInUse();
    {
        EchoServer echo;
        asio::io_context ioc;
        const uint16_t port = freePort();
        CoreInstance core(901, config(port));
        ASSERT_TRUE(core.start(port));

        // Open them all and keep them busy with a trickle, then stop the instance.
        std::vector<std::unique_ptr<tcp::socket>> socks;
        std::atomic<int> open{0}, closed{0};
        for (int i = 0; i < kConnections; ++i) {
            socks.push_back(std::make_unique<tcp::socket>(ioc));
            asio::co_spawn(ioc, [&, s = socks.back().get()]() -> asio::awaitable<void> {
                if (!co_await socksHandshake(*s, port, echo.port()))
                    co_return;
                ++open;
                char buf[256] = {};
                asio::steady_timer t(ioc);
                for (;;) {
                    auto [wec, w] = co_await asio::async_write(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    auto [rec, r] = co_await asio::async_read(*s, asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
                    if (wec || rec)
                        break;
                    t.expires_after(milliseconds(50));
                    co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                ++closed;
            }, asio::detached);
        }
        std::thread runner([&] { ioc.run_for(seconds(60)); });
        const auto deadline = steady_clock::now() + seconds(30);
        while (open < kConnections && steady_clock::now() < deadline)
            std::this_thread::sleep_for(milliseconds(20));
        ASSERT_EQ(open, kConnections);

        const auto t0 = steady_clock::now();
        EXPECT_TRUE(proxy_stop(901));
        EXPECT_LT(steady_clock::now() - t0, seconds(1));
        EXPECT_EQ(core.stop(), 0);
        while (closed < kConnections && steady_clock::now() - t0 < seconds(1))
            std::this_thread::sleep_for(milliseconds(5));
        EXPECT_EQ(closed, kConnections) << "every client saw its connection end within a second";
        ioc.stop();
        runner.join();
        socks.clear();
    }
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore);
    expectNothingLeaked(heapBefore, "a stop with " + std::to_string(kConnections) + " active connections");
}

TEST(Load, PeersThatResetOrStallLeakNothing)
{
    raiseDescriptorLimit();
    // A target that answers a little and then resets, and one that never reads.
    uint16_t targetPort = 0;
    const int lfd = listenLoopback(targetPort, 64);
    ASSERT_GE(lfd, 0);
    std::vector<int> held;
    std::thread acceptor([&] {
        for (int i = 0; i < 2; ++i) {
            const int fd = accept(lfd, nullptr, nullptr);
            if (fd < 0)
                return;
            if (i == 0) {
                sendAll(fd, std::string(1000, 'r'));
                linger l{1, 0};
                setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
                std::this_thread::sleep_for(milliseconds(100));
                close(fd); // RST
            } else {
                held.push_back(fd); // never read from
            }
        }
    });

    warmUp(908);
    const int fdsBefore = openDescriptors();
    const size_t heapBefore = heapInUse();
    const uint16_t port = freePort();
    CoreInstance core(902, config(port));
    ASSERT_TRUE(core.start(port));

    auto reset = socksConnect(port, "127.0.0.1", targetPort, 1);
    ASSERT_EQ(reset.reply, 0);
    EXPECT_EQ(recvExactly(reset.fd, 1000).size(), 1000u);
    EXPECT_TRUE(closedByPeer(reset.fd, 2000)) << "a reset target ends the client's connection";
    close(reset.fd);

    auto stalled = socksConnect(port, "127.0.0.1", targetPort, 1);
    ASSERT_EQ(stalled.reply, 0);
    // Push until every buffer on the way is full; the core must not buffer without bound.
    fcntl(stalled.fd, F_SETFL, O_NONBLOCK);
    size_t pushed = 0;
    {
        const std::string block(65536, 's');
        const auto until = steady_clock::now() + seconds(3);
        while (steady_clock::now() < until) {
            const ssize_t n = send(stalled.fd, block.data(), block.size(), MSG_NOSIGNAL);
            if (n > 0)
                pushed += static_cast<size_t>(n);
            else
                std::this_thread::sleep_for(milliseconds(10));
        }
    }
    EXPECT_LT(pushed, size_t(64) << 20) << "back-pressure reaches the client";

    const auto t0 = steady_clock::now();
    EXPECT_EQ(core.stop(), 0);
    EXPECT_LT(steady_clock::now() - t0, seconds(1));
    close(stalled.fd);
    shutdown(lfd, SHUT_RDWR);
    acceptor.join();
    for (int fd : held)
        close(fd);
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "nothing of the core is left open";
    close(lfd);
    expectNothingLeaked(heapBefore, "a reset and a stalled target");
}

namespace {

// Polls the instance's traffic figures until `done` holds or 3 s pass; returns the last.
fenwor_traffic_t trafficWhen(uint16_t id, const std::function<bool(const fenwor_traffic_t &)> &done)
{
    fenwor_traffic_t t{};
    const auto end = steady_clock::now() + seconds(3);
    while (fenwor_traffic(id, &t) && !done(t) && steady_clock::now() < end)
        std::this_thread::sleep_for(milliseconds(50));
    return t;
}

} // namespace

TEST(Load, TrafficFiguresFollowTheBytesMovedAndTheOpenConnections)
{
    EchoServer echo;
    const uint16_t port = freePort();
    constexpr uint16_t id = 910;
    CoreInstance core(id, config(port));
    ASSERT_TRUE(core.start(port));
    fenwor_traffic_t t{1, 1, 1};
    EXPECT_FALSE(fenwor_traffic(id + 1, &t)) << "no such instance";
    EXPECT_EQ(t.bytes_up + t.bytes_down + t.connections, 0u) << "zeroed when not running";
    EXPECT_FALSE(fenwor_traffic(id, nullptr));
    ASSERT_TRUE(fenwor_traffic(id, &t));
    EXPECT_EQ(t.bytes_up + t.bytes_down + t.connections, 0u);

    std::vector<int> idle;
    for (int i = 0; i < 10; ++i) {
        auto r = socksConnect(port, "127.0.0.1", echo.port(), 1);
        ASSERT_EQ(r.reply, 0);
        idle.push_back(r.fd);
    }
    EXPECT_EQ(trafficWhen(id, [](auto &x) { return x.connections == 10; }).connections, 10u);
    for (int fd : idle)
        close(fd);
    EXPECT_EQ(trafficWhen(id, [](auto &x) { return x.connections == 0; }).connections, 0u);

    // 100 MiB up to the echo server and back down, on one connection.
    constexpr uint64_t kBytes = uint64_t(100) << 20;
    auto r = socksConnect(port, "127.0.0.1", echo.port(), 1, 30000);
    ASSERT_EQ(r.reply, 0);
    std::thread writer([fd = r.fd] {
        const std::string block(65536, 'x');
        for (uint64_t sent = 0; sent < kBytes; sent += block.size())
            if (!sendAll(fd, block))
                return;
        shutdown(fd, SHUT_WR);
    });
    uint64_t received = 0;
    bool sawLiveFigures = false;
    std::vector<char> buf(1 << 16);
    for (;;) {
        const ssize_t n = recv(r.fd, buf.data(), buf.size(), 0);
        if (n <= 0)
            break;
        received += static_cast<uint64_t>(n);
        if (!sawLiveFigures && received > kBytes / 2) {
            // Halfway, the reader pauses; within a sweep the figures show the open connection
            // and what it has moved so far.
            const auto mid = trafficWhen(id, [&](auto &x) { return x.bytes_down >= received; });
            sawLiveFigures = mid.bytes_down >= received && mid.bytes_down < kBytes &&
                             mid.connections == 1;
        }
    }
    writer.join();
    close(r.fd);
    EXPECT_EQ(received, kBytes);
    EXPECT_TRUE(sawLiveFigures) << "figures move while the connection is open";
    t = trafficWhen(id, [&](auto &x) { return x.connections == 0 && x.bytes_down >= received; });
    RecordProperty("bytes_up", std::to_string(t.bytes_up));
    RecordProperty("bytes_down", std::to_string(t.bytes_down));
    EXPECT_NEAR(double(t.bytes_up), double(kBytes), 0.01 * double(kBytes));
    EXPECT_NEAR(double(t.bytes_down), double(received), 0.01 * double(received));
    EXPECT_EQ(t.connections, 0u);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_FALSE(fenwor_traffic(id, &t)) << "figures go with the instance";
}

TEST(Load, UdpAssociationGoesDirectByItsRuleAndLeavesNothingBehind)
{
    raiseDescriptorLimit();
    warmUp(911);
    UdpEcho echo;
    const uint16_t port = freePort();
    constexpr uint16_t id = 912;
    // A rule for the echo's address sends it direct; everything else would be refused.
    CoreInstance core(id, "[General]\nloglevel = warning\nsocks-port = " + std::to_string(port) +
                              "\n[Proxy]\nDirect = direct\nNo = reject\n[Rule]\n"
                              "IP-CIDR, 127.0.0.1/32, Direct\nFINAL, No\n");
    ASSERT_TRUE(core.start(port));
    {
        // One round first, so what stays for the instance's life is there before counting.
        UdpAssociation a(port);
        ASSERT_GE(a.fd, 0);
        EXPECT_EQ(udpExchange(a, echo.port(), {16}, 4).intact, 4);
    }
    // It ends at once with its control connection; the wait only lets the core's thread run.
    std::this_thread::sleep_for(milliseconds(500));
    const int fdsBefore = openDescriptors();
    const size_t heapBefore = heapInUse();
    uint16_t relayPort = 0;
    {
        UdpAssociation a(port);
        ASSERT_GE(a.fd, 0);
        relayPort = a.relayPort;
        const auto t = udpExchange(a, echo.port(), {1, 100, 1400, 8192}, 200);
        EXPECT_EQ(t.intact, t.received);
        EXPECT_GE(t.received, 198);
        EXPECT_EQ(echo.senders().back(), getpid()) << "direct: the core's own socket sent them";
        // A fragment and a datagram from a stranger are dropped.
        const std::string frag = std::string("\x00\x00\x01", 3) + udpHeader(echo.port()).substr(3) + "frag";
        send(a.fd, frag.data(), frag.size(), 0);
        const int stranger = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay.sin_port = htons(relayPort);
        const std::string foreign = udpHeader(echo.port()) + "stranger";
        sendto(stranger, foreign.data(), foreign.size(), 0, reinterpret_cast<sockaddr *>(&relay), sizeof relay);
        pollfd p[2] = {{a.fd, POLLIN, 0}, {stranger, POLLIN, 0}};
        EXPECT_EQ(poll(p, 2, 500), 0) << "nothing came back for either";
        close(stranger);
        const auto during = trafficWhen(id, [](auto &x) { return x.connections == 1 && x.bytes_down > 0; });
        EXPECT_EQ(during.connections, 1u);
        EXPECT_GT(during.bytes_up, 0u);
    }
    // The control connection closed: the association and its sockets are gone.
    EXPECT_EQ(trafficWhen(id, [](auto &x) { return x.connections == 0; }).connections, 0u);
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "the association's sockets are closed";
    {
        const int probe = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in relay{};
        relay.sin_family = AF_INET;
        relay.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        relay.sin_port = htons(relayPort);
        EXPECT_EQ(bind(probe, reinterpret_cast<sockaddr *>(&relay), sizeof relay), 0)
            << "the relay port is free again";
        close(probe);
    }
    expectNothingLeaked(heapBefore, "a UDP association");
    EXPECT_EQ(core.stop(), 0);
}

// An association through each peer: its carrier, buffers and sockets go when it ends, while
// the instance runs on.
TEST(Load, UdpAssociationsThroughThePeersLeaveNothingBehind)
{
    raiseDescriptorLimit();
    const std::string dir = makeTempDir();
    const auto certs = makeCerts(dir + "/certs");
    setenv("SSL_CERT_FILE", certs.ca.c_str(), 1);
    const uint16_t trojanPort = freePort(), v2rayPort = freePort();
    Peer trojan({"trojan", "--port", std::to_string(trojanPort), "--cert", certs.cert, "--key",
                 certs.key, "--password", "pw-udp", "--workdir", dir + "/trojan"});
    Peer v2ray({"v2ray-ws", "--port", std::to_string(v2rayPort), "--cert", certs.cert, "--key",
                certs.key, "--password", "pw-udp", "--ws-path", "/udp", "--workdir", dir + "/v2ray"});
    for (uint16_t p : {trojanPort, v2rayPort})
        ASSERT_TRUE(waitForPort("127.0.0.1", p, 10000)) << "peer on " << p;
    UdpEcho echo;
    const std::vector<std::pair<std::string, pid_t>> ways = {
        {"T = trojan, 127.0.0.1, " + std::to_string(trojanPort) + ", password = pw-udp, sni = peer.test",
         trojan.pid()},
        {"T = trojan, 127.0.0.1, " + std::to_string(v2rayPort) +
             ", password = pw-udp, ws = true, ws-path = /udp, sni = peer.test",
         v2ray.pid()}};
    uint16_t id = 914;
    for (const auto &[proxy, peer] : ways) {
        const uint16_t port = freePort();
        CoreInstance core(++id, config(port, proxy, "T"));
        ASSERT_TRUE(core.start(port));
        {
            UdpAssociation a(port); // what stays for the instance's life comes first
            ASSERT_GE(a.fd, 0);
            EXPECT_EQ(udpExchange(a, echo.port(), {16}, 4).intact, 4) << proxy;
        }
        EXPECT_EQ(trafficWhen(id, [](auto &x) { return x.connections == 0; }).connections, 0u);
        std::this_thread::sleep_for(milliseconds(300));
        const int fdsBefore = openDescriptors();
        const size_t heapBefore = heapInUse();
        {
            UdpAssociation a(port);
            ASSERT_GE(a.fd, 0);
            const auto t = udpExchange(a, echo.port(), {1, 100, 1400, 2037}, 200);
            EXPECT_EQ(t.intact, t.received) << proxy;
            EXPECT_GE(t.received, 198) << proxy;
            EXPECT_EQ(echo.senders().back(), peer);
        }
        EXPECT_EQ(trafficWhen(id, [](auto &x) { return x.connections == 0; }).connections, 0u);
        EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "the association's sockets are closed: " << proxy;
        expectNothingLeaked(heapBefore, "a UDP association through " + proxy.substr(0, 40));
        EXPECT_EQ(core.stop(), 0);
    }
}
