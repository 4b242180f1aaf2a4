// Many connections at once through a real instance: every byte arrives intact, nothing leaks
// once it stops, and a stop with all of them active is quick.
#include "fenwor.h"
#include "test_support.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <dirent.h>
#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <random>

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace fenwor::test;
using namespace std::chrono;

namespace {

constexpr int kConnections = 1000;

int countDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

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

std::string config(uint16_t port)
{
    return "[General]\nloglevel = warning\nsocks-port = " + std::to_string(port) +
           "\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n";
}

} // namespace

TEST(Load, ThousandConnectionsArriveIntactAndNothingLeaks)
{
    raiseDescriptorLimit();
    EchoServer echo;
    asio::io_context ioc;
    {
        tcp::socket warm(ioc); // the clients' reactor descriptors exist before and after
        warm.open(tcp::v4());
        asio::steady_timer t(ioc);
    }
    const int fdsBefore = openDescriptors();
    const uint16_t port = freePort();
    CoreInstance core(900, config(port));
    ASSERT_TRUE(core.start(port));

    std::atomic<int> ok{0}, bad{0};
    for (int i = 0; i < kConnections; ++i)
        asio::co_spawn(ioc, roundTrip(port, echo.port(), i, 16384 + static_cast<size_t>(i) * 61, ok, bad),
                       asio::detached);
    asio::steady_timer guard(ioc, seconds(60)); // bounded in time
    guard.async_wait([&](auto) { ioc.stop(); });
    std::thread runner([&] {
        ioc.run_for(seconds(60));
    });
    while (ok + bad < kConnections && runner.joinable()) {
        std::this_thread::sleep_for(milliseconds(20));
        if (ok + bad >= kConnections)
            break;
    }
    guard.cancel();
    runner.join();
    EXPECT_EQ(ok, kConnections);
    EXPECT_EQ(bad, 0);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore) << "every socket of the instance is closed after stop";
}

TEST(Load, StopWithAThousandActiveConnectionsIsQuick)
{
    raiseDescriptorLimit();
    EchoServer echo;
    asio::io_context ioc;
    {
        tcp::socket warm(ioc); // the clients' reactor descriptors exist before and after
        warm.open(tcp::v4());
        asio::steady_timer t(ioc);
    }
    const int fdsBefore = openDescriptors();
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
    EXPECT_EQ(openDescriptors(fdsBefore), fdsBefore);
}

TEST(Load, PeersThatResetOrStallLeakNothing)
{
    raiseDescriptorLimit();
    // A target that answers a little and then resets, and one that never reads.
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(lfd, reinterpret_cast<sockaddr *>(&a), &len);
    listen(lfd, 64);
    const uint16_t targetPort = ntohs(a.sin_port);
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

    asio::io_context ioc;
    {
        tcp::socket warm(ioc);
        warm.open(tcp::v4());
        asio::steady_timer t(ioc);
    }
    const int fdsBefore = openDescriptors();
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
    const std::string block(65536, 's');
    size_t pushed = 0;
    const auto until = steady_clock::now() + seconds(3);
    while (steady_clock::now() < until) {
        const ssize_t n = send(stalled.fd, block.data(), block.size(), MSG_NOSIGNAL);
        if (n > 0)
            pushed += static_cast<size_t>(n);
        else
            std::this_thread::sleep_for(milliseconds(10));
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
}
