// HTTP proxy on the SOCKS5 port: the head reader on its own, then a live instance with CONNECT,
// plain requests to a local origin, malformed heads and SOCKS5 on the same port.
#include "http_proxy.h"
#include "test_support.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace fenwor;
using namespace fenwor::test;

namespace {

const std::string kCrlf = "\r\n";

} // namespace

// Three extra bytes follow each head as tunnel data. The consumed count has to stop at the end of
// the head, so that the caller can pass the rest on untouched. The cases also fix that bare LF
// line ends are accepted beside CRLF, and that an IPv6 literal loses its brackets on the way into
// host.
TEST(HttpHead, ConnectGivesHostAndPort)
{
    struct Case {
        std::string head;
        std::string host;
        uint16_t port;
    };
    for (const auto &c : std::vector<Case>{
             {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", "example.com", 443},
             {"CONNECT 127.0.0.1:8443 HTTP/1.0\n\n", "127.0.0.1", 8443},
             {"CONNECT [::1]:22 HTTP/1.1\r\n\r\n", "::1", 22},
         }) {
        const auto r = http::parseHead(c.head + "\x16\x03\x01"); // a TLS hello right behind
        // The remaining checks say nothing useful about a head that did not parse, so the test
        // ends here.
        ASSERT_EQ(r.status, http::Status::Done) << c.head;
        EXPECT_TRUE(r.connect);
        EXPECT_EQ(r.host, c.host);
        EXPECT_EQ(r.port, c.port);
        EXPECT_EQ(r.consumed, c.head.size());
    }
}

// The rewritten head is compared byte for byte, so order matters too: Host first, then the
// surviving fields in the order they arrived, then a single Connection field. Lines end in CRLF
// whatever the client used.
TEST(HttpHead, PlainRequestIsRewrittenForTheOrigin)
{
    struct Case {
        const char *name;
        std::string head;
        std::string host;
        uint16_t port;
        std::string forward;
    };
    // The second case traced: u:p@ and #frag are dropped, the missing path becomes /, port 8080
    // stays in Host because it is not the default 80, and the version remains 1.0. The bare LF
    // line ends come out as CRLF.
    const std::vector<Case> cases = {
        {"hop-by-hop fields and Connection-listed ones go; Host comes from the URI",
         "GET http://example.com/a/b?q=1 HTTP/1.1\r\nHost: wrong.example\r\nUser-Agent: t\r\n"
         "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nX-Hop: secret\r\n"
         "Keep-Alive: 300\r\nProxy-Authorization: Basic dTpw\r\nTE: trailers\r\nTrailer: X\r\n"
         "Upgrade: h2c\r\nAccept: */*\r\n\r\n",
         "example.com", 80,
         "GET /a/b?q=1 HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t\r\nAccept: */*\r\n"
         "Connection: close\r\n\r\n"},
        {"explicit port, user info and fragment", "POST http://u:p@127.0.0.1:8080#frag HTTP/1.0\nContent-Length: 3\n\n",
         "127.0.0.1", 8080, "POST / HTTP/1.0\r\nHost: 127.0.0.1:8080\r\nContent-Length: 3\r\nConnection: close\r\n\r\n"},
        {"IPv6 literal, query without path", "GET HTTP://[::1]:81?x HTTP/1.1\r\n\r\n", "::1", 81,
         "GET /?x HTTP/1.1\r\nHost: [::1]:81\r\nConnection: close\r\n\r\n"},
        {"OPTIONS without a path asks the server itself", "OPTIONS http://h.test HTTP/1.1\r\n\r\n", "h.test", 80,
         "OPTIONS * HTTP/1.1\r\nHost: h.test\r\nConnection: close\r\n\r\n"},
        {"a WebSocket upgrade passes on", "GET http://h.test/ws HTTP/1.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n",
         "h.test", 80, "GET /ws HTTP/1.1\r\nHost: h.test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n"},
        {"framing fields stay even when Connection names them",
         "PUT http://h.test/f HTTP/1.1\r\nConnection: Content-Length\r\nContent-Length: 2\r\n\r\n", "h.test", 80,
         "PUT /f HTTP/1.1\r\nHost: h.test\r\nContent-Length: 2\r\nConnection: close\r\n\r\n"},
    };
    for (const auto &c : cases) {
        // The appended word is the start of a request body. It must show up neither in forward nor
        // in consumed, since forward replaces the head alone.
        const auto r = http::parseHead(c.head + "body");
        ASSERT_EQ(r.status, http::Status::Done) << c.name;
        EXPECT_FALSE(r.connect) << c.name;
        EXPECT_EQ(r.host, c.host) << c.name;
        EXPECT_EQ(r.port, c.port) << c.name;
        EXPECT_EQ(r.forward, c.forward) << c.name;
        EXPECT_EQ(r.consumed, c.head.size()) << c.name;
    }
}

TEST(HttpHead, IncompleteHeadsNeedMoreAndBadOnesFail)
{
    const std::string good = "GET http://h.test/ HTTP/1.1\r\nAccept: */*\r\n\r\n";
    // Runs over each proper prefix, from the empty string to the head lacking its last LF. A
    // prefix must never be judged bad, because a head may arrive cut at any byte.
    for (size_t n = 0; n < good.size(); ++n)
        EXPECT_EQ(http::parseHead(good.substr(0, n)).status, http::Status::NeedMore) << n;

    struct Case {
        const char *name;
        std::string head;
    };
    // Each entry must give Fail and not NeedMore, also where no blank line follows. The binary
    // method is refused after four bytes, and the oversized head without waiting for its end, so a
    // client cannot make the reader collect data without limit.
    const std::vector<Case> bad = {
        {"origin-form: we are no origin server", "GET / HTTP/1.1\r\nHost: h.test\r\n\r\n"},
        {"https in absolute form", "GET https://h.test/ HTTP/1.1\r\n\r\n"},
        {"CONNECT without a port", "CONNECT h.test HTTP/1.1\r\n\r\n"},
        {"CONNECT to port 0", "CONNECT h.test:0 HTTP/1.1\r\n\r\n"},
        {"port out of range", "GET http://h.test:65536/ HTTP/1.1\r\n\r\n"},
        {"HTTP/2 request line", "GET http://h.test/ HTTP/2.0\r\n\r\n"},
        {"no version", "GET http://h.test/\r\n\r\n"},
        {"two spaces", "GET  http://h.test/ HTTP/1.1\r\n\r\n"},
        {"empty first line", "\r\n\r\n"},
        {"binary method", std::string("\x04\x01\x00\x50", 4)},
        {"space before the colon", "GET http://h.test/ HTTP/1.1\r\nAccept : x\r\n\r\n"},
        {"folded field", "GET http://h.test/ HTTP/1.1\r\nA: x\r\n y\r\n\r\n"},
        {"field without colon", "GET http://h.test/ HTTP/1.1\r\nnonsense\r\n\r\n"},
        {"control byte in a value", "GET http://h.test/ HTTP/1.1\r\nA: x" + std::string(1, '\0') + "y\r\n\r\n"},
        {"bare CR in a value", "GET http://h.test/ HTTP/1.1\r\nA: x\ry\r\n\r\n"},
        {"both framings", "POST http://h.test/ HTTP/1.1\r\nContent-Length: 1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"two different lengths", "POST http://h.test/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n"},
        {"length not a number", "POST http://h.test/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n"},
        {"bad host", "GET http://h_t\"est/ HTTP/1.1\r\n\r\n"},
        {"empty host", "GET http:///x HTTP/1.1\r\n\r\n"},
        {"oversized head", "GET http://h.test/ HTTP/1.1\r\nA: " + std::string(http::kMaxHead, 'a')},
        {"too many fields", "GET http://h.test/ HTTP/1.1\r\n" + [] {
             std::string s;
             // Counts from 0 to kMaxFields + 1 inclusive, which makes two fields more than the
             // limit.
             for (size_t i = 0; i <= http::kMaxFields + 1; ++i)
                 s += "X-" + std::to_string(i) + ": 1\r\n";
             // The blank line completes the head, so the parser cannot ask for more input instead
             // of refusing it.
             return s + "\r\n";
         }()},
    };
    for (const auto &c : bad)
        EXPECT_EQ(http::parseHead(c.head).status, http::Status::Fail) << c.name;
}

// Gives each test a running instance on a port of its own. The rules refuse one name suffix, drop
// another and send the rest direct, so a test picks the outcome by the host it asks for.
class HttpLive : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port has to be chosen first, as it is written into the configuration text and then
        // handed to start.
        m_port = freePort();
        m_core = std::make_unique<CoreInstance>(
            402, "[General]\nloglevel = warning\nsocks-port = " + std::to_string(m_port) +
                     "\n[Proxy]\nDirect = direct\nNo = reject\nHole = drop\n[Rule]\n"
                     "DOMAIN-SUFFIX, refused.test, No\nDOMAIN-SUFFIX, dropped.test, Hole\n"
                     "FINAL, Direct\n");
        // A fatal failure here skips the test body, but TearDown still runs; m_core is already set
        // by then.
        ASSERT_TRUE(m_core->start(m_port));
    }
    // A clean stop is thereby part of what each test checks.
    void TearDown() override { EXPECT_EQ(m_core->stop(), 0); }

    // Uses a new connection for each call. If the proxy closes without answering, the result is
    // the empty string, which the dropped case below relies on.
    std::string exchange(const std::string &bytes)
    {
        const int fd = connectTcp("127.0.0.1", m_port, 5000);
        sendAll(fd, bytes);
        std::string out = recvAll(fd);
        close(fd);
        return out;
    }

    uint16_t m_port = 0;
    std::unique_ptr<CoreInstance> m_core;
};

// Host: x in the request is replaced by the address from the URI, and the body sent together with
// the head must reach the origin behind the rewritten head.
TEST_F(HttpLive, PlainRequestReachesTheOriginInOriginForm)
{
    HttpOrigin origin;
    const std::string p = std::to_string(origin.port());
    const std::string answer = exchange("POST http://127.0.0.1:" + p + "/form?a=b HTTP/1.1\r\nHost: x\r\n"
                                        "Proxy-Connection: keep-alive\r\nContent-Length: 4\r\n\r\nbody");
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
    EXPECT_TRUE(answer.ends_with("\r\n\r\norigin")) << answer;
    const auto heads = origin.heads();
    // Exactly one request may have arrived; the assertion also guards the index below.
    ASSERT_EQ(heads.size(), 1u);
    EXPECT_EQ(heads[0], "POST /form?a=b HTTP/1.1\r\nHost: 127.0.0.1:" + p +
                            "\r\nContent-Length: 4\r\nConnection: close\r\n\r\nbody");
}

TEST_F(HttpLive, ConnectTunnelsBothWays)
{
    Target target;
    const int fd = connectTcp("127.0.0.1", m_port);
    // The head and the first tunnelled bytes in one go, as clients with early data do.
    sendAll(fd, "CONNECT localhost:" + std::to_string(target.port()) + " HTTP/1.1\r\nHost: x\r\n\r\nearly\n");
    const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
    // Reads just the length of the expected answer, so tunnelled bytes that come right behind it
    // stay in the socket for the loop below.
    EXPECT_EQ(recvExactly(fd, established.size()), established);
    std::string line;
    char c;
    // Byte by byte, so that nothing after the newline is taken away from the next exchange.
    while (recv(fd, &c, 1, 0) == 1 && c != '\n')
        line += c;
    // The name localhost may lead to IPv4 or IPv6, so the digit after target-v is left open.
    EXPECT_TRUE(line.starts_with("target-v") && line.ends_with(" early")) << line;
    // The first nine characters, target-v4 or target-v6, must be the same again, since both lines
    // travel over one connection.
    EXPECT_EQ(talk(fd, "second"), line.substr(0, 9) + " second");
    close(fd);
}

TEST_F(HttpLive, RefusalsAndFailuresGetAStatusAndAClose)
{
    // No listener is opened on this port, so the last case runs into a refused dial.
    const uint16_t closedPort = freePort();
    struct Case {
        const char *name;
        std::string send;
        std::string status; // empty: closed without an answer
    };
    const std::vector<Case> cases = {
        {"malformed", "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "400"},
        {"garbage", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00\r\n\r\n", 13), "400"},
        {"oversized", "GET http://h.test/ HTTP/1.1\r\nX: " + std::string(http::kMaxHead + 10, 'a'), "400"},
        {"rejected by a rule", "CONNECT refused.test:443 HTTP/1.1\r\n\r\n", "403"},
        {"dropped by a rule", "GET http://dropped.test/ HTTP/1.1\r\n\r\n", ""},
        {"nothing listens", "CONNECT 127.0.0.1:" + std::to_string(closedPort) + " HTTP/1.1\r\n\r\n", "502"},
    };
    for (const auto &c : cases) {
        const std::string answer = exchange(c.send);
        // The empty status has to be handled first: std::stoi throws on an empty string.
        if (c.status.empty())
            EXPECT_EQ(answer, "") << c.name;
        else
            EXPECT_EQ(answer, http::errorResponse(std::stoi(c.status))) << c.name;
    }
    // The instance is still there and serves SOCKS5 on the same port.
    Target target;
    // None of the failed requests above may have harmed the instance or its SOCKS5 side.
    auto r = socksConnect(m_port, "127.0.0.1", target.port(), 1);
    ASSERT_EQ(r.reply, 0);
    EXPECT_EQ(talk(r.fd, "still"), "target-v4 still");
    close(r.fd);
}
