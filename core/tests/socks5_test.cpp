// SOCKS5 handshake: the parser on its own, then a live instance fed good and malformed input.
#include "socks5.h"
#include "test_support.h"

#include <sys/socket.h>
#include <unistd.h>

using namespace fenwor;
using namespace fenwor::test;

// Literals holding a zero byte are built with an explicit length, since a plain C string would end
// at the first NUL.
TEST(Socks5Parser, Greeting)
{
    using S = socks5::Status;
    EXPECT_EQ(socks5::parseGreeting("").status, S::NeedMore);
    EXPECT_EQ(socks5::parseGreeting("\x05").status, S::NeedMore);
    // Two methods are announced but only one has arrived: 2 + 2 = 4 bytes are needed and 3 are
    // there.
    EXPECT_EQ(socks5::parseGreeting(std::string("\x05\x02\x00", 3)).status, S::NeedMore);
    EXPECT_EQ(socks5::parseGreeting(std::string("\x04\x01\x00", 3)).status, S::Fail);
    // A method count of zero is final, so it fails at once instead of asking for more.
    EXPECT_EQ(socks5::parseGreeting(std::string("\x05\x00", 2)).status, S::Fail);
    // No-auth (0) is found although it is listed second. Consumed is 2 + 2 = 4 of the 8 bytes,
    // which leaves "rest" for the next stage.
    auto g = socks5::parseGreeting(std::string("\x05\x02\x02\x00rest", 8));
    EXPECT_EQ(g.status, S::Done);
    EXPECT_TRUE(g.noAuthOffered);
    EXPECT_EQ(g.consumed, 4u);
    // A greeting without no-auth is still well formed. The parser reports Done, and the refusal is
    // up to its caller.
    g = socks5::parseGreeting(std::string("\x05\x01\x02", 3));
    EXPECT_EQ(g.status, S::Done);
    EXPECT_FALSE(g.noAuthOffered);
}

TEST(Socks5Parser, Request)
{
    using S = socks5::Status;
    // The literal is split after \x0b because the 'e' of "example" is a hex digit and would join
    // the escape. The length is 4 + 1 + 11 + 2 = 18, and the port bytes 01 bb give 443.
    auto r = socks5::parseRequest(std::string("\x05\x01\x00\x03\x0b" "example.com\x01\xbb", 18));
    ASSERT_EQ(r.status, S::Done);
    EXPECT_EQ(r.host, "example.com");
    EXPECT_EQ(r.port, 443);
    EXPECT_EQ(r.consumed, 18u);
    r = socks5::parseRequest(std::string("\x05\x01\x00\x01\x7f\x00\x00\x01\x00\x50", 10));
    ASSERT_EQ(r.status, S::Done);
    EXPECT_EQ(r.addr[0], 0x7f);
    EXPECT_EQ(r.port, 80);
    // Every proper prefix needs more.
    const std::string v6("\x05\x01\x00\x04" "0123456789abcdef" "\x00\x16", 22);
    // The full request is 4 + 16 + 2 = 22 bytes, so lengths 0 to 21 are tried, including cuts
    // inside the address and the port.
    for (size_t n = 0; n < v6.size(); ++n)
        EXPECT_EQ(socks5::parseRequest(v6.substr(0, n)).status, S::NeedMore) << n;
    EXPECT_EQ(socks5::parseRequest(v6).status, S::Done);

    r = socks5::parseRequest(std::string("\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 10));
    ASSERT_EQ(r.status, S::Done);
    EXPECT_EQ(r.cmd, 0x03) << "UDP ASSOCIATE";

    struct Bad {
        std::string in;
        uint8_t reply;
    };
    // The first three inputs stop after the address type, so a bad command or type must be refused
    // without waiting for an address. An empty name and a name with an embedded NUL both count as
    // unreachable. A wrong version gives 0xff, and the live test below shows that no reply is sent
    // for it.
    for (const auto &b : std::vector<Bad>{
             {std::string("\x05\x02\x00\x01", 4), socks5::kCommandNotSupported},
             {std::string("\x05\x09\x00\x01", 4), socks5::kCommandNotSupported},
             {std::string("\x05\x01\x00\x05", 4), socks5::kAddressTypeNotSupported},
             {std::string("\x05\x01\x00\x03\x00\x00\x50", 7), socks5::kHostUnreachable},
             {std::string("\x05\x01\x00\x03\x03\x61\x00\x62\x00\x50", 10), socks5::kHostUnreachable},
             {std::string("\x04\x01", 2), 0xff},
         }) {
        const auto r2 = socks5::parseRequest(b.in);
        EXPECT_EQ(r2.status, S::Fail);
        EXPECT_EQ(r2.failReply, b.reply);
    }
}

class Socks5Live : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The port must be known before the config text is built, because the instance is told to
        // listen on it.
        m_port = freePort();
        m_core = std::make_unique<CoreInstance>(
            401, "[General]\nloglevel = warning\nsocks-port = " + std::to_string(m_port) +
                     "\n[Proxy]\nDirect = direct\nNo = reject\nHole = drop\n[Rule]\n"
                     "DOMAIN-SUFFIX, refused.test, No\nDOMAIN-SUFFIX, dropped.test, Hole\n"
                     "FINAL, Direct\n");
        // A fatal failure here keeps the test body from running against an instance that never
        // came up.
        ASSERT_TRUE(m_core->start(m_port));
    }
    // stop() hands back what proxy_start returned, so each live test also checks for an orderly
    // exit.
    void TearDown() override { EXPECT_EQ(m_core->stop(), 0); }

    // Sends raw bytes on a fresh connection and returns everything that comes back.
    std::string raw(const std::string &bytes, int waitMs = 3000)
    {
        const int fd = connectTcp("127.0.0.1", m_port, waitMs);
        sendAll(fd, bytes);
        // Reading ends when the instance closes, or when nothing arrives for waitMs.
        std::string out = recvAll(fd);
        close(fd);
        return out;
    }

    uint16_t m_port = 0;
    std::unique_ptr<CoreInstance> m_core;
    Target m_target;
};

TEST_F(Socks5Live, MalformedHandshakesGetTheProperAnswer)
{
    const std::string hello("\x05\x01\x00", 3);
    const std::string ok("\x05\x00", 2);
    struct Case {
        const char *name;
        std::string send;
        std::string expect;
    };
    // Greeting and request go out in one write, so a case that gets past the greeting expects the
    // method answer first and then the reply. A dropped target expects the method answer alone.
    const std::vector<Case> cases = {
        // Not SOCKS5, so read as an HTTP request: refused as malformed.
        {"SOCKS4 greeting", std::string("\x04\x01\x00\x50\x7f\x00\x00\x01\x00", 9),
         "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"},
        {"no methods", std::string("\x05\x00", 2), ""},
        {"only user/password offered", std::string("\x05\x01\x02", 3), std::string("\x05\xff", 2)},
        {"BIND", hello + std::string("\x05\x02\x00\x01\x7f\x00\x00\x01\x00\x50", 10),
         ok + socks5::makeReply(socks5::kCommandNotSupported)},
        {"unknown address type", hello + std::string("\x05\x01\x00\x07\x00\x00", 6),
         ok + socks5::makeReply(socks5::kAddressTypeNotSupported)},
        {"empty name", hello + std::string("\x05\x01\x00\x03\x00\x00\x50", 7),
         ok + socks5::makeReply(socks5::kHostUnreachable)},
        {"request of another version", hello + std::string("\x04\x01\x00\x01", 4), ok},
        {"rejected by a rule", hello + std::string("\x05\x01\x00\x03\x0crefused.test\x00\x50", 19),
         ok + socks5::makeReply(socks5::kNotAllowed)},
        {"dropped by a rule", hello + std::string("\x05\x01\x00\x03\x0c" "dropped.test\x00\x50", 19),
         ok},
    };
    for (const auto &c : cases)
        EXPECT_EQ(raw(c.send), c.expect) << c.name;
}

TEST_F(Socks5Live, RefusedTargetIsReportedAsRefused)
{
    // Nothing listens on a port fresh from freePort(), so the direct connection is refused and
    // that reason must reach the client.
    const auto r = socksConnect(m_port, "127.0.0.1", freePort(), 1);
    EXPECT_EQ(r.reply, socks5::kConnectionRefused);
}

TEST_F(Socks5Live, ByteByByteAndPipelinedHandshakesWork)
{
    const uint16_t tp = m_target.port();
    const std::string request = std::string("\x05\x01\x00\x05\x01\x00\x01\x7f\x00\x00\x01", 11) +
                                static_cast<char>(tp >> 8) + static_cast<char>(tp & 0xff);
    {
        const int fd = connectTcp("127.0.0.1", m_port);
        // The pause, with TCP_NODELAY set by connectTcp, lets the bytes arrive singly, so the
        // instance has to resume from partial input.
        for (char c : request) {
            sendAll(fd, std::string(1, c));
            usleep(2000);
        }
        // Twelve bytes are the 2-byte method answer plus a 10-byte reply.
        EXPECT_EQ(recvExactly(fd, 12), std::string("\x05\x00", 2) + socks5::makeReply(0));
        EXPECT_EQ(talk(fd, "slow"), "target-v4 slow");
        close(fd);
    }
    {
        // Greeting, request and the first data in one go, before any answer.
        const int fd = connectTcp("127.0.0.1", m_port);
        // The instance has to keep "eager" until the target is connected and then pass it on.
        sendAll(fd, request + "eager\n");
        EXPECT_EQ(recvExactly(fd, 12), std::string("\x05\x00", 2) + socks5::makeReply(0));
        std::string line;
        char c;
        while (recv(fd, &c, 1, 0) == 1 && c != '\n')
            line += c;
        EXPECT_EQ(line, "target-v4 eager");
        close(fd);
    }
}

TEST_F(Socks5Live, StalledHandshakeIsClosed)
{
    const int fd = connectTcp("127.0.0.1", m_port, 10000);
    // One method is announced but never sent, so the parser would wait forever and only a time
    // limit in the instance can end this.
    sendAll(fd, std::string("\x05\x01", 2)); // and then nothing
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(closedByPeer(fd, 9000));
    // closedByPeer may wait 9 seconds, but the close has to come within 8.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
    close(fd);
}
