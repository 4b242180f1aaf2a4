// The WebSocket frame reader and writer helpers, and the TLS and WebSocket streams over a
// real loopback connection whose bytes arrive cut anywhere.
#include "stream.h"
#include "test_support.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <random>

using namespace fenwor;

namespace {

std::string serverFrame(unsigned opcode, const std::string &payload, bool fin = true)
{
    std::string f;
    f += static_cast<char>((fin ? 0x80 : 0) | opcode);
    if (payload.size() < 126) {
        f += static_cast<char>(payload.size());
    } else if (payload.size() <= 0xffff) {
        f += static_cast<char>(126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xff);
    } else {
        f += static_cast<char>(127);
        for (int s = 56; s >= 0; s -= 8)
            f += static_cast<char>((uint64_t(payload.size()) >> s) & 0xff);
    }
    return f + payload;
}

std::string clientFrame(const std::string &payload, const unsigned char mask[4])
{
    unsigned char hdr[14];
    const size_t h = wsFrameHeader(hdr, 0x2, payload.size(), mask);
    std::string f(reinterpret_cast<char *>(hdr), h);
    std::string body(payload.size(), '\0');
    wsMask(body.data(), payload.data(), payload.size(), mask, 0);
    return f + body;
}

// Accepts one connection on `listen` for a TLS server: Nagle off, a receive timeout when
// given. Null (and fd -1) when accept failed.
SSL *acceptTls(int listen, SSL_CTX *ctx, int &fd, int recvTimeoutSec = 0)
{
    fd = accept(listen, nullptr, nullptr);
    if (fd < 0)
        return nullptr;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (recvTimeoutSec > 0) {
        timeval tv{recvTimeoutSec, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    return ssl;
}

// Feeds `wire` in pieces of the given sizes; returns payload bytes, control output and error.
struct Fed {
    std::string payload, control;
    boost::system::error_code ec;
    bool closed = false;
};
Fed feedInPieces(const std::string &wire, std::mt19937 &rng, size_t maxPiece)
{
    WsStream::Decoder d;
    Fed out;
    size_t pos = 0;
    while (pos < wire.size() && !out.ec) {
        const size_t n = std::min(wire.size() - pos, 1 + rng() % maxPiece);
        std::string piece = wire.substr(pos, n);
        pos += n;
        const size_t got = d.feed(piece.data(), piece.size(), out.control, out.ec);
        out.payload.append(piece.data(), got);
    }
    out.closed = d.closed();
    return out;
}

} // namespace

TEST(WebSocket, AcceptKeyFollowsTheRfcExample)
{
    EXPECT_EQ(wsAcceptFor("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

TEST(WebSocket, DataFramesOfAnyOpcodeAndSizeReadAsOneStream)
{
    std::mt19937 rng(7);
    std::string expected, wire;
    for (size_t len : {0, 1, 125, 126, 127, 1000, 65535, 65536, 70000}) {
        std::string p(len, '\0');
        for (auto &c : p)
            c = static_cast<char>(rng());
        expected += p;
        // Text, binary and a fragmented message with a continuation.
        const unsigned op = len % 3 == 0 ? 0x1 : 0x2;
        if (len > 2) {
            wire += serverFrame(op, p.substr(0, len / 2), false);
            wire += serverFrame(0x0, p.substr(len / 2));
        } else {
            wire += serverFrame(op, p);
        }
    }
    for (size_t maxPiece : {1, 3, 17, 4096, 1 << 20}) {
        const auto fed = feedInPieces(wire, rng, maxPiece);
        ASSERT_FALSE(fed.ec) << maxPiece;
        EXPECT_EQ(fed.payload, expected) << maxPiece;
        EXPECT_TRUE(fed.control.empty());
    }
}

TEST(WebSocket, MaskedFramesRoundTripThroughTheDecoder)
{
    std::mt19937 rng(8);
    const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
    std::string payload(100000, '\0');
    for (auto &c : payload)
        c = static_cast<char>(rng());
    const std::string wire = clientFrame(payload, mask) + clientFrame("tail", mask);
    const auto fed = feedInPieces(wire, rng, 999);
    ASSERT_FALSE(fed.ec);
    EXPECT_EQ(fed.payload, payload + "tail");
}

TEST(WebSocket, PingIsAnsweredAndCloseEndsTheStream)
{
    std::mt19937 rng(9);
    const std::string wire = serverFrame(0x2, "abc") + serverFrame(0x9, "hi") +
                             serverFrame(0xA, "ignored") + serverFrame(0x2, "def") +
                             serverFrame(0x8, std::string("\x03\xe8", 2) + "bye") +
                             serverFrame(0x2, "after close");
    for (size_t maxPiece : {1, 5, 1000}) {
        const auto fed = feedInPieces(wire, rng, maxPiece);
        ASSERT_FALSE(fed.ec);
        EXPECT_EQ(fed.payload, "abcdef");
        EXPECT_TRUE(fed.closed);
        // A masked pong with "hi", then a masked close with the status code only.
        ASSERT_GE(fed.control.size(), 8u + 8u);
        EXPECT_EQ(static_cast<unsigned char>(fed.control[0]), 0x8A);
        EXPECT_EQ(static_cast<unsigned char>(fed.control[1]), 0x80 | 2);
        WsStream::Decoder d;
        std::string ctl = fed.control, more;
        boost::system::error_code ec;
        d.feed(ctl.data(), ctl.size(), more, ec);
        EXPECT_FALSE(ec);
        EXPECT_TRUE(d.closed());
        // Our own pong needs no answer; our close is answered with its status code.
        EXPECT_EQ(more.size(), 2u + 4u + 2u);
    }
}

TEST(WebSocket, ProtocolViolationsAreErrors)
{
    std::mt19937 rng(10);
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"reserved bit", std::string("\xC2\x01x", 3)},
        {"unknown opcode", std::string("\x83\x01x", 3)},
        {"fragmented ping", std::string("\x09\x01x", 3)},
        {"oversized ping", std::string("\x89\x7e\x00\x80", 4) + std::string(128, 'p')},
        {"length with the top bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10)},
    };
    for (const auto &[name, wire] : cases) {
        const auto fed = feedInPieces(wire, rng, 2);
        EXPECT_TRUE(fed.ec) << name;
    }
}

// ---------------------------------------------------------------- the streams on a real socket

namespace {

std::string randomBytes(std::mt19937 &rng, size_t n)
{
    std::string s(n, '\0');
    for (auto &c : s)
        c = static_cast<char>(rng());
    return s;
}

// How the server's TLS bytes are put on the wire: piece sizes drawn from [lo, hi] for the
// first `span` bytes (the rest in large pieces), with a pause after each so the reader runs
// dry wherever a piece ends (inside a record header, a record body, a frame header).
struct Cuts {
    const char *name;
    size_t lo, hi, span;
    size_t stallAt = 0; // a pause of stallMs after this many bytes (0: none)
    int stallMs = 0;
};

// The server end of one TLS connection on loopback, run on a thread with blocking calls. It
// answers the WebSocket upgrade when asked, sends `wire` as TLS records of random sizes
// (so frames cross records) cut on the socket as `cuts` says, then a close_notify, and keeps
// what the client sent.
class CutServer {
public:
    CutServer(SSL_CTX *ctx, std::string wire, Cuts cuts, bool upgrade, int rcvbuf = 0)
        : m_ctx(ctx), m_wire(std::move(wire)), m_cuts(cuts), m_upgrade(upgrade)
    {
        m_listen = test::listenLoopback(m_port);
        if (rcvbuf > 0) // a small window, so the client's sends stop part way
            setsockopt(m_listen, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
        m_thread = std::thread([this] { run(); });
    }
    ~CutServer()
    {
        if (m_thread.joinable())
            m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    // What the client sent after the upgrade request, up to its close_notify or end.
    const std::string &received()
    {
        if (m_thread.joinable())
            m_thread.join();
        return m_received;
    }
    // Set while the server waits before it reads, so the client's sends fill the window.
    std::atomic<bool> holdReads{false};
    // Cleared: no close_notify after the data, and the TCP connection stays open until the
    // client ends it (or the server's 10 s read limit passes, which then sets readTimedOut).
    std::atomic<bool> closeNotify{true};
    std::atomic<bool> readTimedOut{false};
    // Set with closeNotify cleared: the data ends with a bare TCP end instead.
    std::atomic<bool> endWithoutNotify{false};

private:
    void run()
    {
        int fd = -1;
        SSL *ssl = acceptTls(m_listen, m_ctx, fd, 10);
        if (!ssl)
            return;
        std::string head;
        if (SSL_accept(ssl) == 1 && m_upgrade) {
            char buf[4096];
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<size_t>(n));
            }
            const auto key = head.find("Sec-WebSocket-Key: ");
            const auto keyEnd = head.find("\r\n", key);
            if (key != std::string::npos)
                m_wire = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n"
                         "Connection: Upgrade\r\nSec-WebSocket-Accept: " +
                         wsAcceptFor(head.substr(key + 19, keyEnd - key - 19)) + "\r\n\r\n" + m_wire;
            m_received = head.substr(head.find("\r\n\r\n") + 4);
        }
        // The records go to memory first, so they can be cut anywhere on the socket. (The read
        // side stays as it is, so SSL_set_bio takes no reference for it.)
        BIO *mem = BIO_new(BIO_s_mem());
        SSL_set_bio(ssl, SSL_get_rbio(ssl), mem);
        std::mt19937 rng(41);
        for (size_t at = 0; at < m_wire.size();) {
            // Mostly small records, so the cuts land in many headers.
            const size_t n = std::min(m_wire.size() - at, size_t(1 + rng() % (rng() % 4 ? 300 : 20000)));
            SSL_write(ssl, m_wire.data() + at, static_cast<int>(n));
            at += n;
        }
        if (closeNotify)
            SSL_shutdown(ssl);
        char *bytes = nullptr;
        const long total = BIO_get_mem_data(mem, &bytes);
        for (long at = 0; at < total;) {
            const size_t cut = size_t(at) < m_cuts.span ? m_cuts.lo + rng() % (m_cuts.hi - m_cuts.lo + 1) : 65536;
            long n = std::min<long>(total - at, long(cut));
            if (m_cuts.stallAt > size_t(at) && m_cuts.stallAt < size_t(at + n))
                n = long(m_cuts.stallAt) - at;
            if (send(fd, bytes + at, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                break;
            at += n;
            usleep(size_t(at) == m_cuts.stallAt ? m_cuts.stallMs * 1000 : 150);
        }
        if (!closeNotify && endWithoutNotify)
            shutdown(fd, SHUT_WR);
        while (holdReads)
            usleep(1000);
        char buf[16384];
        for (;;) {
            errno = 0;
            const int n = SSL_read(ssl, buf, sizeof buf);
            if (n <= 0) {
                readTimedOut = errno == EAGAIN || errno == EWOULDBLOCK;
                break;
            }
            m_received.append(buf, static_cast<size_t>(n));
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX *m_ctx;
    std::string m_wire;
    Cuts m_cuts;
    bool m_upgrade;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::string m_received;
    std::thread m_thread;
};

class Streams : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_certs = test::makeCerts(test::makeTempDir());
        s_server = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_chain_file(s_server, s_certs.cert.c_str());
        SSL_CTX_use_PrivateKey_file(s_server, s_certs.key.c_str(), SSL_FILETYPE_PEM);
        // As the relay's outbounds set it up.
        s_client = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_mode(s_client, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                       SSL_MODE_RELEASE_BUFFERS);
        SSL_CTX_load_verify_locations(s_client, s_certs.ca.c_str(), nullptr);
    }
    static void TearDownTestSuite()
    {
        SSL_CTX_free(s_server);
        SSL_CTX_free(s_client);
    }

    struct Outcome {
        error_code handshake;
        std::string read;   // everything the stream gave until its end
        error_code end;     // how reading ended
    };

    // Connects a TLS (or WebSocket over TLS) stream to the server, reads until the end with
    // the relay's pattern (wait, then read until it would block), then writes each of
    // `writes` as one writeAll of two pieces and closes.
    Outcome run(uint16_t port, bool ws, size_t readSize,
                const std::vector<std::pair<std::string, std::string>> &writes = {}, int sndbuf = 0)
    {
        asio::io_context ioc;
        BufferPool pool;
        Outcome out;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                tcp::socket sock(ioc);
                error_code ec;
                sock.open(tcp::v4());
                if (sndbuf > 0) // a small send buffer, so a gathered send stops part way
                    sock.set_option(asio::socket_base::send_buffer_size(sndbuf));
                sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
                if (ec) {
                    out.handshake = ec;
                    co_return;
                }
                auto tls = std::make_unique<TlsStream>(std::move(sock), s_client, pool);
                tls->configure("peer.test", true, nullptr);
                if ((out.handshake = co_await tls->handshake()))
                    co_return;
                std::unique_ptr<Stream> s;
                if (ws) {
                    auto w = std::make_unique<WsStream>(std::move(tls), pool);
                    if ((out.handshake = co_await w->handshake("peer.test", "/cut")))
                        co_return;
                    s = std::move(w);
                } else {
                    s = std::move(tls);
                }
                std::vector<char> buf(readSize);
                for (;;) {
                    if ((out.end = co_await s->waitReadable()))
                        break;
                    size_t n = 0;
                    while ((n = s->readNow(buf.data(), buf.size(), out.end)) > 0)
                        out.read.append(buf.data(), n);
                    if (out.end != asio::error::would_block)
                        break;
                }
                for (const auto &[a, b] : writes)
                    if (auto wec = co_await s->writeAll(a.data(), a.size(), b.data(), b.size())) {
                        ADD_FAILURE() << "write failed: " << wec.message();
                        break;
                    }
                s->close();
            },
            asio::detached);
        // A stream that waits for what it already has never ends by itself.
        ioc.run_for(std::chrono::seconds(60));
        EXPECT_TRUE(ioc.stopped()) << "the client did not finish";
        return out;
    }

    // A TLS stream to the server on 127.0.0.1, handshake done; null when either failed.
    static asio::awaitable<std::unique_ptr<TlsStream>> connectTls(asio::io_context &ioc,
                                                                  uint16_t port, BufferPool &pool)
    {
        tcp::socket sock(ioc);
        error_code ec;
        sock.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        auto tls = std::make_unique<TlsStream>(std::move(sock), s_client, pool);
        tls->configure("peer.test", true, nullptr);
        if (ec || co_await tls->handshake())
            tls.reset();
        co_return tls;
    }

    static inline test::TestCerts s_certs;
    static inline SSL_CTX *s_server = nullptr;
    static inline SSL_CTX *s_client = nullptr;
};

const Cuts kCuts[] = {
    {"64 KiB pieces", 0, 0, 0},
    {"a few bytes at a time", 1, 9, 4000},
    {"pieces around a record", 100, 3000, 400000},
    {"large pieces", 10000, 70000, 1 << 22},
};

// Client frames (masked) back to their payload.
std::string unmaskAll(const std::string &wire)
{
    WsDecoder d;
    std::string data = wire, control;
    boost::system::error_code ec;
    const size_t n = d.feed(data.data(), data.size(), control, ec);
    EXPECT_FALSE(ec);
    return data.substr(0, n);
}

} // namespace

TEST_F(Streams, TlsRecordsCutAnywhereOnTheWireReadIntact)
{
    std::mt19937 rng(21);
    const std::string data = randomBytes(rng, 600000);
    for (const auto &cuts : kCuts) {
        for (size_t readSize : {size_t(1000), BufferPool::kChunk}) {
            // The end as a close_notify, or as a bare TCP end (after a cut record too).
            for (bool notify : {true, false}) {
                CutServer server(s_server, data, cuts, false);
                server.closeNotify = notify;
                server.endWithoutNotify = !notify;
                const auto out = run(server.port(), false, readSize);
                const std::string what = std::string(cuts.name) + ", read size " +
                                         std::to_string(readSize) + (notify ? "" : ", bare end");
                ASSERT_FALSE(out.handshake) << what << ": " << out.handshake.message();
                EXPECT_EQ(out.end, asio::error::eof) << what << ": " << out.end.message();
                EXPECT_TRUE(out.read == data) << what << ": " << out.read.size() << " of "
                                              << data.size() << " bytes";
            }
        }
    }
}

// While the rest of a record is late, the reader waits for the socket: it does not spin on
// the part it holds (it did, at full CPU, for as long as the rest took). Before the stall the
// data streams, so the batched reading is on when it comes.
TEST_F(Streams, WaitingForTheRestOfARecordCostsNoCpu)
{
    std::mt19937 rng(24);
    const std::string data = randomBytes(rng, 400000);
    for (size_t stallAt : {size_t(300001), size_t(150007)}) {
        const Cuts cuts{"a stall inside a record", 20000, 70000, 1 << 22, stallAt, 800};
        CutServer server(s_server, data, cuts, false);
        timespec cpu0{}, cpu1{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu0);
        const auto out = run(server.port(), false, BufferPool::kChunk);
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu1);
        const double cpuMs = (cpu1.tv_sec - cpu0.tv_sec) * 1e3 + (cpu1.tv_nsec - cpu0.tv_nsec) / 1e6;
        ASSERT_FALSE(out.handshake) << out.handshake.message();
        EXPECT_EQ(out.end, asio::error::eof) << out.end.message();
        EXPECT_TRUE(out.read == data) << out.read.size() << " of " << data.size() << " bytes";
        // A spinning reader burns most of the 800 ms pause; a waiting one a few ms in all.
        EXPECT_LT(cpuMs, 300) << "the reader used " << cpuMs << " ms of CPU across an 800 ms stall at " << stallAt;
    }
}

// Frames of every length form, text, binary and fragmented messages with a ping between the
// fragments, crossing TLS records and cut on the wire; then a close.
TEST_F(Streams, WebSocketFramesAcrossRecordsAndCutsReadAsOneStreamWithPingAndClose)
{
    std::mt19937 rng(22);
    std::string wire, expected;
    for (size_t len : {0, 1, 125, 126, 127, 2000, 65535, 65536, 100000, 7}) {
        const std::string p = randomBytes(rng, len);
        expected += p;
        if (len > 10) {
            wire += serverFrame(0x2, p.substr(0, len / 3), false);
            wire += serverFrame(0x9, "ping" + std::to_string(len));
            wire += serverFrame(0x0, p.substr(len / 3, len / 3), false);
            wire += serverFrame(0x0, p.substr(2 * (len / 3)));
        } else {
            wire += serverFrame(len % 2 ? 0x1 : 0x2, p);
        }
    }
    wire += serverFrame(0x8, std::string("\x03\xe8", 2) + "done");
    wire += serverFrame(0x2, "after the close");
    for (const auto &cuts : kCuts) {
        CutServer server(s_server, wire, cuts, true);
        const auto out = run(server.port(), true, BufferPool::kChunk);
        ASSERT_FALSE(out.handshake) << cuts.name << ": " << out.handshake.message();
        EXPECT_EQ(out.end, asio::error::eof) << cuts.name << ": " << out.end.message();
        EXPECT_TRUE(out.read == expected) << cuts.name << ": " << out.read.size() << " of "
                                          << expected.size() << " bytes";
        // Every ping answered with its payload, in order, then the close with its status code.
        WsDecoder d;
        std::string got = server.received(), control;
        boost::system::error_code ec;
        d.feed(got.data(), got.size(), control, ec);
        EXPECT_FALSE(ec) << cuts.name;
        EXPECT_TRUE(d.closed()) << cuts.name;
        std::string pongs;
        for (size_t at = 0; at + 6 <= got.size();) {
            const unsigned op = static_cast<unsigned char>(got[at]) & 0x0f;
            const size_t len = static_cast<unsigned char>(got[at + 1]) & 0x7f;
            ASSERT_LE(at + 6 + len, got.size()) << cuts.name;
            std::string payload = got.substr(at + 6, len);
            wsMask(payload.data(), payload.data(), len, reinterpret_cast<unsigned char *>(&got[at + 2]), 0);
            pongs += (op == 0xA ? "pong:" : op == 0x8 ? "close:" : "other:") + payload + ";";
            at += 6 + len;
        }
        EXPECT_EQ(pongs, "pong:ping125;pong:ping126;pong:ping127;pong:ping2000;pong:ping65535;"
                         "pong:ping65536;pong:ping100000;close:\x03\xe8;")
            << cuts.name;
    }
}

// The client's frames are masked with the mask running on across the two pieces of a write
// and across frames (odd lengths put each piece at another mask phase); large writes leave in
// several buffers against a small window, so sends stop part way through them.
TEST_F(Streams, WritesOfTwoPiecesArriveIntactOverWebSocketAndTls)
{
    std::mt19937 rng(23);
    std::vector<std::pair<std::string, std::string>> writes;
    std::string expected;
    for (auto [an, bn] : std::vector<std::pair<size_t, size_t>>{
             {1, 0}, {3, 5}, {0, 7}, {5, 70001}, {65537, 3}, {200003, 1}, {1, 300001}}) {
        writes.emplace_back(randomBytes(rng, an), randomBytes(rng, bn));
        expected += writes.back().first + writes.back().second;
    }
    for (bool ws : {true, false}) {
        CutServer server(s_server, std::string(), kCuts[0], ws, 4096);
        server.holdReads = true;
        std::thread release([&] {
            usleep(200000);
            server.holdReads = false;
        });
        const auto out = run(server.port(), ws, BufferPool::kChunk, writes, 8192);
        release.join();
        ASSERT_FALSE(out.handshake) << out.handshake.message();
        const std::string got = ws ? unmaskAll(server.received()) : server.received();
        EXPECT_TRUE(got == expected) << (ws ? "WebSocket" : "TLS") << ": " << got.size() << " of "
                                     << expected.size() << " bytes";
    }
}

// A node that sends its close frame and keeps TCP open: the stream ends once the close answer
// is out, not when the node drops TCP (it used to wait for that, without limit). The server
// here holds the connection until the client closes it, so a stream that waited for the server
// ends only by the server's read limit, which it notes.
TEST_F(Streams, WebSocketEndsAfterTheCloseAnswerWhileTheNodeHoldsTcpOpen)
{
    std::mt19937 rng(25);
    const std::string payload = randomBytes(rng, 70000);
    const std::string wire = serverFrame(0x2, payload) + serverFrame(0x8, std::string("\x03\xe8", 2));
    for (const auto &cuts : {kCuts[0], kCuts[2]}) {
        CutServer server(s_server, wire, cuts, true);
        server.closeNotify = false;
        const auto out = run(server.port(), true, BufferPool::kChunk);
        ASSERT_FALSE(out.handshake) << cuts.name << ": " << out.handshake.message();
        EXPECT_EQ(out.end, asio::error::eof) << cuts.name << ": " << out.end.message();
        EXPECT_TRUE(out.read == payload) << cuts.name << ": " << out.read.size() << " bytes";
        const std::string got = server.received();
        EXPECT_FALSE(server.readTimedOut) << cuts.name << ": the stream waited for the node's TCP close";
        ASSERT_GE(got.size(), 8u) << cuts.name << ": no close answer";
        EXPECT_EQ(static_cast<unsigned char>(got[0]), 0x88) << cuts.name;
        std::string status = got.substr(6, 2);
        wsMask(status.data(), status.data(), 2, reinterpret_cast<const unsigned char *>(&got[2]), 0);
        EXPECT_EQ(status, std::string("\x03\xe8", 2)) << cuts.name;
    }
}

namespace {

// A TLS server that answers each request line "N\n" with N bytes: records of 16 KiB, as the
// trojan servers write them, sent in pieces of up to 256 KiB (so a reader that keeps up still
// finds large wake-ups); answers over 4 MiB with a pause after each piece.
class TurnServer {
public:
    explicit TurnServer(SSL_CTX *ctx) : m_ctx(ctx)
    {
        m_listen = test::listenLoopback(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TurnServer()
    {
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }

private:
    void run()
    {
        int fd = -1;
        SSL *ssl = acceptTls(m_listen, m_ctx, fd, 10);
        if (!ssl)
            return;
        if (SSL_accept(ssl) == 1) {
            BIO *mem = BIO_new(BIO_s_mem());
            SSL_set_bio(ssl, SSL_get_rbio(ssl), mem);
            const std::string block(16384, 'x');
            std::string line;
            char c;
            while (SSL_read(ssl, &c, 1) == 1) {
                if (c != '\n') {
                    line += c;
                    continue;
                }
                const size_t answer = std::stoul(line);
                for (size_t left = answer; left > 0;) {
                    const size_t n = std::min(left, block.size());
                    SSL_write(ssl, block.data(), static_cast<int>(n));
                    left -= n;
                }
                line.clear();
                char *bytes = nullptr;
                const long total = BIO_get_mem_data(mem, &bytes);
                for (long at = 0; at < total;) {
                    const long n = std::min<long>(total - at, 256 * 1024);
                    if (send(fd, bytes + at, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
                        break;
                    at += n;
                    if (answer > (4u << 20)) // a download at a network's pace: the reader keeps up
                        usleep(300);
                }
                (void)BIO_reset(mem);
            }
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX *m_ctx;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
};

} // namespace

// Request/response turns: every answer is read as it arrives, of any size up to 1 MiB and on
// the first turn too, so none waits for the batch timer (each 60,000-byte answer used to wait
// out its 1 ms). A long download after them does batch again. Counted, not timed: the waits
// that raised the low-water mark under the timer.
TEST_F(Streams, AnswersToRequestsNeverWaitForTheBatchTimer)
{
    TurnServer server(s_server);
    asio::io_context ioc;
    BufferPool pool;
    std::vector<std::string> problems;
    unsigned turnsBatched = 0, downloadBatched = 0;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
            auto tls = co_await connectTls(ioc, server.port(), pool);
            if (!tls) {
                problems.push_back("no connection");
                co_return;
            }
            std::vector<char> buf(BufferPool::kChunk);
            auto turn = [&](size_t size) -> asio::awaitable<bool> {
                const std::string req = std::to_string(size) + "\n";
                if (co_await tls->writeAll(req.data(), req.size(), nullptr, 0))
                    co_return false;
                size_t got = 0;
                while (got < size) {
                    if (co_await tls->waitReadable())
                        co_return false;
                    error_code rec;
                    size_t n;
                    while ((n = tls->readNow(buf.data(), buf.size(), rec)) > 0)
                        got += n;
                    if (rec != asio::error::would_block)
                        co_return false;
                }
                co_return got == size;
            };
            for (size_t size : {size_t(1048576), size_t(60000), size_t(300), size_t(16384),
                                size_t(204800), size_t(1048576)})
                for (int i = 0; i < 8; ++i)
                    if (!co_await turn(size))
                        problems.push_back("turn of " + std::to_string(size) + " failed");
            turnsBatched = tls->pacedWaits();
            if (!co_await turn(16 << 20))
                problems.push_back("the download failed");
            downloadBatched = tls->pacedWaits() - turnsBatched;
            tls->close();
        },
        asio::detached);
    ioc.run_for(std::chrono::seconds(60));
    EXPECT_TRUE(ioc.stopped()) << "the client did not finish";
    EXPECT_TRUE(problems.empty()) << problems.front();
    EXPECT_EQ(turnsBatched, 0u) << "answers to requests waited for the batch timer";
    EXPECT_GT(downloadBatched, 0u) << "a 16 MiB download was read without batching";
}

namespace {

// A TLS server that streams 2 MiB (64 KiB per 0.2 ms), then an 8 KiB piece once the client has
// all of it, then a tail (if any) once the client has the piece, and then holds the connection
// open.
class TailServer {
public:
    static constexpr size_t kStream = 2 << 20, kPiece = 8192;
    TailServer(SSL_CTX *ctx, size_t tail) : m_ctx(ctx), m_tail(tail)
    {
        m_listen = test::listenLoopback(m_port);
        m_thread = std::thread([this] { run(); });
    }
    ~TailServer()
    {
        m_stop = true;
        m_thread.join();
        ::close(m_listen);
    }
    uint16_t port() const { return m_port; }
    std::atomic<size_t> clientHas{0};

private:
    bool waitFor(size_t bytes)
    {
        for (int i = 0; i < 20000 && !m_stop; ++i) {
            if (clientHas >= bytes)
                return true;
            usleep(500);
        }
        return false;
    }
    void run()
    {
        int fd = -1;
        SSL *ssl = acceptTls(m_listen, m_ctx, fd);
        if (!ssl)
            return;
        if (SSL_accept(ssl) == 1) {
            const std::string block(16384, 'x');
            for (size_t left = kStream; left > 0;) {
                const size_t n = std::min(left, block.size());
                SSL_write(ssl, block.data(), static_cast<int>(n));
                left -= n;
                if (left % (64 * 1024) == 0) // at a network's pace: the reader keeps up
                    usleep(200);
            }
            if (waitFor(kStream))
                SSL_write(ssl, block.data(), static_cast<int>(kPiece));
            if (waitFor(kStream + kPiece) && m_tail > 0)
                SSL_write(ssl, block.data(), static_cast<int>(m_tail));
            waitFor(~size_t(0)); // hold the connection open until the test ends
        }
        SSL_free(ssl);
        ::close(fd);
    }

    SSL_CTX *m_ctx;
    size_t m_tail;
    int m_listen = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

} // namespace

// The end of a paced download: the reader is busy downstream (3 ms after each read at the end)
// while the last pieces arrive, in batches too small to keep the pacing; recvs held back while
// paced must not leave them unread, and once nothing more comes the buffers go back.
TEST_F(Streams, APacedDownloadsTailArrivesWhileTheReaderIsBusy)
{
    for (const size_t tail : {size_t(1000), size_t(0)}) {
        SCOPED_TRACE("tail of " + std::to_string(tail) + " bytes");
        TailServer server(s_server, tail);
        asio::io_context ioc;
        BufferPool pool;
        size_t got = 0;
        unsigned paced = 0;
        bool heldWhileIdle = true;
        asio::co_spawn(
            ioc,
            [&]() -> asio::awaitable<void> {
                auto tls = co_await connectTls(ioc, server.port(), pool);
                if (!tls)
                    co_return;
                asio::steady_timer busy(ioc);
                std::vector<char> buf(BufferPool::kChunk);
                const size_t total = TailServer::kStream + TailServer::kPiece + tail;
                while (got < total) {
                    if (co_await tls->waitReadable())
                        co_return;
                    error_code rec;
                    size_t n;
                    while ((n = tls->readNow(buf.data(), buf.size(), rec)) > 0) {
                        got += n;
                        server.clientHas = got;
                        if (got < TailServer::kStream)
                            continue;
                        busy.expires_after(std::chrono::milliseconds(3));
                        co_await busy.async_wait(asio::as_tuple(asio::use_awaitable));
                    }
                    if (rec != asio::error::would_block)
                        co_return;
                }
                paced = tls->pacedWaits();
                // Nothing more comes: the stream idles, and gives its receive buffer back.
                asio::co_spawn(
                    ioc, [&]() -> asio::awaitable<void> { co_await tls->waitReadable(); },
                    asio::detached);
                busy.expires_after(std::chrono::milliseconds(20));
                co_await busy.async_wait(asio::as_tuple(asio::use_awaitable));
                heldWhileIdle = tls->holdsReceiveBuffer();
                tls->close();
                busy.expires_after(std::chrono::milliseconds(5)); // the wait ends with the close
                co_await busy.async_wait(asio::as_tuple(asio::use_awaitable));
            },
            asio::detached);
        ioc.run_for(std::chrono::seconds(10));
        EXPECT_EQ(got, TailServer::kStream + TailServer::kPiece + tail)
            << "the download's tail was not read";
        EXPECT_GT(paced, 0u) << "the download was not paced, so this shows nothing";
        EXPECT_FALSE(heldWhileIdle) << "an idle stream kept its receive buffer after the pacing";
    }
}
