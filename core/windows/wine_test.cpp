// fenwor.dll under Windows (Wine here): loaded by name as the app loads it, carrying traffic
// through its SOCKS5 and HTTP listener directly and through real trojan peers, started again on
// the same port, side by side, refusing a bad text, and stopping with connections open.
// The peers run outside (run-wine-tests.sh starts them and names them in the environment).
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

// Resolves the DLL's exports into g_core once, in main, and runs the tests through those pointers.
// A test picks a loopback port, writes a config text for it, starts the blocking run call on
// another thread through Instance and polls until the port accepts. Bytes then travel from the
// test through a SOCKS5 or HTTP tunnel to the fixture's EchoServer and back, and are compared with
// what was sent. The run call ends when the instance is stopped by its id, and its return code
// reaches the test through a future.
struct Traffic
{
    uint64_t bytes_up;
    uint64_t bytes_down;
    uint32_t connections;
};

using RunFn = int64_t (*)(uint16_t, const char *);
using StopFn = bool (*)(uint16_t);
using TrafficFn = bool (*)(uint16_t, Traffic *);
using ConnectionsFn = int64_t (*)(uint16_t, char *, size_t);

struct Core
{
    HMODULE dll = nullptr;
    RunFn run = nullptr;
    StopFn stop = nullptr;
    RunFn proxyStart = nullptr;
    StopFn proxyStop = nullptr;
    TrafficFn traffic = nullptr;
    ConnectionsFn connections = nullptr;
};

// Written in main before the tests start and only read after that, so the Instance threads need no
// lock.
Core g_core;

// An unset variable becomes an empty string, because a std::string must not be built from a null
// pointer.
std::string env(const char *name)
{
    const char *v = std::getenv(name);
    return v ? v : "";
}

// Binding to port 0 lets the system pick a free port, and getsockname then tells which one. The
// socket is closed before the return because the core has to bind that port itself.
uint16_t freePort()
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a);
    int len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    ::closesocket(s);
    return ntohs(a.sin_port);
}

// The caller owns the returned socket. A refused connection closes its socket here and gives
// INVALID_SOCKET, which waitListening takes as "not up yet".
SOCKET connectTo(uint16_t port)
{
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (::connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    // Winsock takes this option as a DWORD of milliseconds, so 10000 is ten seconds. With it a
    // stalled tunnel makes recv fail and the test end, instead of blocking for good.
    DWORD timeout = 10000;
    ::setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&timeout), sizeof timeout);
    return s;
}

// send may accept fewer bytes than offered, so the loop moves on by what was taken. A size of 0 is
// a success without a call.
bool sendAll(SOCKET s, const char *data, size_t size)
{
    while (size > 0) {
        const int n = ::send(s, data, static_cast<int>(size), 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// TCP keeps no message borders, so one reply can arrive in several pieces. A close by the peer
// before size bytes are in counts as a failure.
bool recvAll(SOCKET s, char *data, size_t size)
{
    while (size > 0) {
        const int n = ::recv(s, data, static_cast<int>(size), 0);
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// A loopback target that echoes every connection until it closes.
class EchoServer
{
public:
    EchoServer()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 64);
        int len = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        // The socket is already listening and m_port is set when this thread starts, so port() is
        // usable as soon as the constructor returns.
        m_thread = std::thread([this] {
            for (;;) {
                SOCKET c = ::accept(m_listener, nullptr, nullptr);
                // This is the way out of the loop: the destructor closes the listener and the
                // blocked accept fails.
                if (c == INVALID_SOCKET)
                    return;
                // One thread per connection lets several tunnels echo at once. It captures the
                // socket by value and touches nothing of the EchoServer, so it does not depend on
                // the object's lifetime.
                std::thread([c] {
                    char buf[16384];
                    int n;
                    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0)
                        if (!sendAll(c, buf, static_cast<size_t>(n)))
                            break;
                    ::closesocket(c);
                }).detach();
            }
        });
    }
    ~EchoServer()
    {
        ::closesocket(m_listener);
        // Comes after the close, as the thread would otherwise still sit in accept. A std::thread
        // destroyed while joinable ends the program.
        m_thread.join();
    }
    uint16_t port() const { return m_port; }

private:
    SOCKET m_listener;
    uint16_t m_port = 0;
    std::thread m_thread;
};

// One core instance on its own thread, as the app runs it.
class Instance
{
public:
    Instance(uint16_t id, std::string text) : m_id(id)
    {
        // run returns only when the core has stopped or refused to start, hence the thread;
        // launch::async rules out a deferred call that would begin at get(). The lambda holds its
        // own copy of the text, so c_str() stays valid for the whole call.
        m_result = std::async(std::launch::async, [id, text] { return g_core.run(id, text.c_str()); });
    }
    ~Instance()
    {
        // The future is no longer valid once get() was called, so an instance the test has ended
        // is not stopped again. A test left early by an ASSERT is still valid here and gets
        // stopped.
        if (m_result.valid()) {
            g_core.stop(m_id);
            m_result.wait();
        }
    }
    // The listener accepts within a few seconds (false: it never came up, or the start failed).
    bool waitListening(uint16_t port)
    {
        // 100 tries with 50 ms between them give about five seconds when connections are refused
        // at once.
        for (int i = 0; i < 100; ++i) {
            // A finished run call means no listener will come, so the loop ends early instead of
            // using up its tries.
            if (m_result.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready)
                return false;
            SOCKET s = connectTo(port);
            if (s != INVALID_SOCKET) {
                ::closesocket(s);
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    int64_t stopAndWait()
    {
        g_core.stop(m_id);
        // get() hands over the code returned by run and leaves the future invalid, so this can be
        // called once per instance.
        const int64_t rc = m_result.get();
        return rc;
    }
    std::future<int64_t> &result() { return m_result; }

private:
    uint16_t m_id;
    std::future<int64_t> m_result;
};

// proxies must be empty or end in a newline, because the Direct line follows it without a break.
// rules gets its newline here.
std::string configText(uint16_t port, const std::string &proxies, const std::string &rules)
{
    return "[General]\nloglevel = info\nrouting-domain-resolve = false\nsocks-interface = 127.0.0.1\n"
           "socks-port = " + std::to_string(port) + "\n\n[Proxy]\n" + proxies + "Direct = direct\n\n"
           "[Rule]\n" + rules + "\n";
}

// A SOCKS5 CONNECT to 127.0.0.1:target through the listener; INVALID_SOCKET when refused.
SOCKET socks5(uint16_t proxy, uint16_t target)
{
    SOCKET s = connectTo(proxy);
    if (s == INVALID_SOCKET)
        return s;
    // Version 5, one method offered, method 0 (no authentication). The second byte of the reply is
    // the method chosen, so it has to be 0 too.
    const char hello[] = {5, 1, 0};
    char reply[10];
    // Version 5, command 1 (CONNECT), a reserved 0, address type 1 (IPv4), the address, then the
    // port with its high byte first: 8080 goes out as 31, 144.
    const char req[] = {5, 1, 0, 1, 127, 0, 0, 1, char(target >> 8), char(target & 0xff)};
    // The order is the protocol's: the method reply is read before the request is sent. The last
    // reply has 10 bytes for an IPv4 address (4 + 4 + 2), with 0 in the second for success.
    if (!sendAll(s, hello, 3) || !recvAll(s, reply, 2) || reply[1] != 0 || !sendAll(s, req, sizeof req)
        || !recvAll(s, reply, 10) || reply[1] != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// An HTTP CONNECT tunnel to 127.0.0.1:target through the same listener.
SOCKET httpConnect(uint16_t proxy, uint16_t target)
{
    SOCKET s = connectTo(proxy);
    if (s == INVALID_SOCKET)
        return s;
    const std::string req = "CONNECT 127.0.0.1:" + std::to_string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:"
                            + std::to_string(target) + "\r\n\r\n";
    std::string head;
    char c;
    // Reads one byte at a time so that nothing behind the blank line is taken; those bytes would
    // belong to the tunnel. The 4096 limit ends a head that has no blank line.
    if (sendAll(s, req.data(), req.size()))
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 4096 && ::recv(s, &c, 1, 0) == 1)
            head += c;
    // rfind with position 0 matches at the start only, which makes it a prefix test. An empty head
    // after a failed send or read fails it as well.
    if (head.rfind("HTTP/1.1 200", 0) != 0) {
        ::closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

// `size` bytes out and the same bytes back through an open tunnel to the echo target.
bool echoes(SOCKET s, size_t size)
{
    std::vector<char> out(size), in(size);
    // Gives 7, 138, 13 and so on, repeating after 256 bytes, so lost or swapped bytes show up in
    // the comparison.
    for (size_t i = 0; i < size; ++i)
        out[i] = static_cast<char>((i * 131 + 7) & 0xff);
    // Sending has to run beside reading: with 1 MiB the socket buffers could fill in both
    // directions, and sender and echo would wait for each other.
    std::thread writer([&] { sendAll(s, out.data(), out.size()); });
    const bool got = recvAll(s, in.data(), in.size());
    writer.join();
    return got && in == out;
}

// gtest builds a new fixture for each test, so each one has its own echo target.
class WineCore : public ::testing::Test
{
protected:
    EchoServer m_echo;
    // Static, unlike the echo target, so that ids go on counting from one test to the next and are
    // not reused between tests.
    static inline uint16_t s_nextId = 100;
};

TEST_F(WineCore, LoadsByNameWithTheExports)
{
    ASSERT_NE(g_core.dll, nullptr);
    EXPECT_NE(g_core.run, nullptr);
    EXPECT_NE(g_core.stop, nullptr);
    EXPECT_NE(g_core.proxyStart, nullptr);
    EXPECT_NE(g_core.proxyStop, nullptr);
    EXPECT_NE(g_core.traffic, nullptr);
    EXPECT_NE(g_core.connections, nullptr);
    // Nothing of Boost, OpenSSL or the C++ runtime is exported beside them.
    EXPECT_EQ(GetProcAddress(g_core.dll, "SSL_new"), nullptr);
}

TEST_F(WineCore, Socks5AndHttpDirect)
{
    const uint16_t port = freePort();
    const uint16_t id = s_nextId++;
    Instance core(id, configText(port, "", "FINAL, Direct"));
    ASSERT_TRUE(core.waitListening(port));
    SOCKET s = socks5(port, m_echo.port());
    ASSERT_NE(s, INVALID_SOCKET);
    EXPECT_TRUE(echoes(s, 1 << 20));
    ::closesocket(s);
    SOCKET h = httpConnect(port, m_echo.port());
    ASSERT_NE(h, INVALID_SOCKET);
    EXPECT_TRUE(echoes(h, 256 << 10));
    ::closesocket(h);
    // The figures are up to half a second old.
    Traffic t{};
    for (int i = 0; i < 40 && t.bytes_up < uint64_t((1 << 20) + (256 << 10)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_TRUE(g_core.traffic(id, &t));
    }
    EXPECT_GE(t.bytes_up, uint64_t((1 << 20) + (256 << 10)));
    EXPECT_GE(t.bytes_down, uint64_t((1 << 20) + (256 << 10)));

    // The live list names an open connection with its rule and route, in a buffer it fits.
    SOCKET open = socks5(port, m_echo.port());
    ASSERT_NE(open, INVALID_SOCKET);
    const std::string want = "\"host\":\"127.0.0.1\",\"port\":" + std::to_string(m_echo.port()) +
                             ",\"rule\":\"FINAL\",\"rule_index\":0,\"via\":\"Direct\",\"route\":\"direct\"";
    std::string text;
    for (int i = 0; i < 40 && text.find(want) == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        char buf[4096];
        const int64_t n = g_core.connections ? g_core.connections(id, buf, sizeof buf) : -1;
        ASSERT_GE(n, 0);
        text.assign(buf, size_t(n));
    }
    EXPECT_NE(text.find(want), std::string::npos) << text;
    char tiny[8];
    EXPECT_LT(g_core.connections(id, tiny, sizeof tiny), 0);
    ::closesocket(open);
    EXPECT_EQ(core.stopAndWait(), 0);
    char after[256];
    EXPECT_LT(g_core.connections(id, after, sizeof after), 0) << "an instance that stopped lists nothing";
}

// Through the Debian trojan server over TLS and v2ray's trojan over WebSocket over TLS.
TEST_F(WineCore, ThroughTrojanPeers)
{
    const std::string trojanPort = env("FENWOR_TROJAN_PORT"), wsPort = env("FENWOR_WS_PORT");
    ASSERT_FALSE(trojanPort.empty() || wsPort.empty()) << "run-wine-tests.sh names the peers";
    const std::string proxies = "T = trojan, 127.0.0.1, " + trojanPort + ", password = pw-trojan-1, sni = peer.test\n"
                                "W = trojan, 127.0.0.1, " + wsPort + ", password = pw-ws-2, ws = true, ws-path = "
                                + env("FENWOR_WS_PATH") + ", sni = peer.test\n";
    // Both peers are configured in each round; the rule alone decides which of them carries the
    // traffic.
    for (const char *route : {"FINAL, T", "FINAL, W"}) {
        SCOPED_TRACE(route);
        const uint16_t port = freePort();
        Instance core(s_nextId++, configText(port, proxies, route));
        ASSERT_TRUE(core.waitListening(port));
        SOCKET s = socks5(port, m_echo.port());
        ASSERT_NE(s, INVALID_SOCKET);
        EXPECT_TRUE(echoes(s, 1 << 20));
        ::closesocket(s);
        SOCKET h = httpConnect(port, m_echo.port());
        ASSERT_NE(h, INVALID_SOCKET);
        EXPECT_TRUE(echoes(h, 64 << 10));
        ::closesocket(h);
        EXPECT_EQ(core.stopAndWait(), 0);
    }
}

TEST_F(WineCore, RestartsOnTheSamePortAndRunsSideBySide)
{
    const uint16_t a = freePort(), b = freePort();
    const uint16_t idA = s_nextId++, idB = s_nextId++;
    // The second round uses the same ids and ports, so it can come up only if the first round
    // released them.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        Instance first(idA, configText(a, "", "FINAL, Direct"));
        Instance second(idB, configText(b, "", "FINAL, Direct"));
        ASSERT_TRUE(first.waitListening(a));
        ASSERT_TRUE(second.waitListening(b));
        // Each id runs once: a second start of a running id is refused at once.
        EXPECT_EQ(g_core.run(idA, configText(freePort(), "", "FINAL, Direct").c_str()), -4);
        SOCKET s1 = socks5(a, m_echo.port()), s2 = socks5(b, m_echo.port());
        ASSERT_NE(s1, INVALID_SOCKET);
        ASSERT_NE(s2, INVALID_SOCKET);
        EXPECT_TRUE(echoes(s1, 64 << 10));
        EXPECT_TRUE(echoes(s2, 64 << 10));
        ::closesocket(s1);
        ::closesocket(s2);
        EXPECT_EQ(first.stopAndWait(), 0);
        // The other one goes on.
        SOCKET s3 = socks5(b, m_echo.port());
        ASSERT_NE(s3, INVALID_SOCKET);
        EXPECT_TRUE(echoes(s3, 4096));
        ::closesocket(s3);
        EXPECT_EQ(second.stopAndWait(), 0);
    }
    EXPECT_FALSE(g_core.stop(idA)); // not running: harmless
}

TEST_F(WineCore, RefusesABadText)
{
    // Both refusals come back directly, so no Instance is needed: -2 for a port that is not a
    // number, -1 for a null text.
    EXPECT_EQ(g_core.run(s_nextId++, "[General]\nsocks-port = seventy\n"), -2);
    EXPECT_EQ(g_core.proxyStart(s_nextId++, nullptr), -1);
}

TEST_F(WineCore, StopsWithinOneSecondWithConnectionsOpen)
{
    const uint16_t port = freePort();
    const uint16_t id = s_nextId++;
    Instance core(id, configText(port, "", "FINAL, Direct"));
    ASSERT_TRUE(core.waitListening(port));
    std::vector<SOCKET> open;
    for (int i = 0; i < 8; ++i) {
        SOCKET s = socks5(port, m_echo.port());
        ASSERT_NE(s, INVALID_SOCKET);
        // The echo proves that the tunnel reaches the target, so the stop below meets eight
        // working connections.
        ASSERT_TRUE(echoes(s, 1024));
        open.push_back(s);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(g_core.proxyStop(id));
    // An ASSERT, because get() below would block if the core were still running.
    ASSERT_EQ(core.result().wait_for(std::chrono::seconds(1)), std::future_status::ready);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1));
    EXPECT_EQ(core.result().get(), 0);
    // The open tunnels were closed by the core: a read ends instead of waiting.
    char c;
    for (SOCKET s : open) {
        EXPECT_LE(::recv(s, &c, 1, 0), 0);
        ::closesocket(s);
    }
    EXPECT_EQ(connectTo(port), INVALID_SOCKET);
}

} // namespace

int main(int argc, char **argv)
{
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
    g_core.dll = LoadLibraryW(L"fenwor.dll");
    if (g_core.dll) {
        g_core.run = reinterpret_cast<RunFn>(GetProcAddress(g_core.dll, "fenwor_run_with_config_string"));
        g_core.stop = reinterpret_cast<StopFn>(GetProcAddress(g_core.dll, "fenwor_shutdown"));
        g_core.proxyStart = reinterpret_cast<RunFn>(GetProcAddress(g_core.dll, "proxy_start"));
        g_core.proxyStop = reinterpret_cast<StopFn>(GetProcAddress(g_core.dll, "proxy_stop"));
        g_core.traffic = reinterpret_cast<TrafficFn>(GetProcAddress(g_core.dll, "fenwor_traffic"));
        g_core.connections = reinterpret_cast<ConnectionsFn>(GetProcAddress(g_core.dll, "fenwor_connections"));
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (!g_core.dll || !g_core.run || !g_core.stop || !g_core.proxyStart || !g_core.proxyStop || !g_core.traffic) {
        std::fprintf(stderr, "fenwor.dll or one of its exports is missing\n");
        return 1;
    }
    const int rc = RUN_ALL_TESTS();
    WSACleanup();
    return rc;
}
