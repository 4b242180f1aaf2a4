// Start, stop, restart and side-by-side instances through the four C exports.
#include "fenwor.h"
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>

using namespace fenwor::test;
using namespace std::chrono;

namespace {

// The extra text lands right after socks-port, so plain lines in it belong to [General]. The final
// rule sends every connection out directly, with no upstream proxy involved.
std::string directConfig(uint16_t port, const std::string &extra = "")
{
    return "[General]\nloglevel = info\nsocks-interface = 127.0.0.1\nsocks-port = " +
           std::to_string(port) + "\n" + extra + "\n[Proxy]\nDirect = direct\n\n[Rule]\nFINAL, Direct\n";
}

// Everything written to stderr while it lives.
class StderrCapture {
public:
    // Redirects descriptor 2 itself rather than a C++ stream, so stderr output from any thread or
    // library in the process ends up in the file.
    StderrCapture()
    {
        m_path = makeTempDir() + "/stderr.txt";
        // Text still buffered from before the capture must go to the real stderr, not into the
        // file.
        fflush(stderr);
        m_saved = dup(2);
        const int fd = open(m_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // After dup2, descriptor 2 refers to the open file on its own, so fd can be closed.
        dup2(fd, 2);
        close(fd);
    }
    ~StderrCapture() { restore(); }
    // Reading ends the capture: whatever is written to stderr afterwards goes to the original
    // place and is missing from the result.
    std::string text()
    {
        restore();
        std::ifstream in(m_path);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

private:
    // Runs from both text() and the destructor; setting m_saved to -1 makes the second call do
    // nothing.
    void restore()
    {
        if (m_saved >= 0) {
            // Flush while descriptor 2 still points at the file, or the last buffered lines would
            // miss the capture.
            fflush(stderr);
            dup2(m_saved, 2);
            close(m_saved);
            m_saved = -1;
        }
    }
    std::string m_path;
    int m_saved = -1;
};

} // namespace

TEST(Lifecycle, StopClosesEverythingAndTheSameIdRestartsAtOnce)
{
    Target target;
    const uint16_t port = freePort();
    CoreInstance core(666, directConfig(port));
    ASSERT_TRUE(core.start(port));
    auto open = socksConnect(port, "127.0.0.1", target.port(), 1);
    ASSERT_EQ(open.reply, 0);
    EXPECT_EQ(talk(open.fd, "before stop"), "target-v4 before stop");

    // The one-second limit covers the proxy_stop call alone; the open connection is checked
    // separately afterwards.
    const auto t0 = steady_clock::now();
    EXPECT_TRUE(proxy_stop(666));
    EXPECT_LT(steady_clock::now() - t0, seconds(1));
    EXPECT_TRUE(closedByPeer(open.fd, 1000)) << "open connections end with the instance";
    close(open.fd);
    // The instance has already been stopped by id, and its result must still be 0.
    EXPECT_EQ(core.stop(), 0);
    EXPECT_FALSE(waitForPort("127.0.0.1", port, 200)) << "the listener is gone";

    // Same id, same port, right away.
    CoreInstance again(666, directConfig(port));
    ASSERT_TRUE(again.start(port));
    auto r = socksConnect(port, "127.0.0.1", target.port(), 1);
    ASSERT_EQ(r.reply, 0);
    EXPECT_EQ(talk(r.fd, "after restart"), "target-v4 after restart");
    close(r.fd);
    EXPECT_EQ(again.stop(), 0);
}

// A program the host starts while the core runs (a browser, a settings tool) must not inherit
// its sockets: that copy would keep the port accepting, and the connections open, after stop.
TEST(Lifecycle, ProgramsTheHostStartsKeepNoSocketOfTheCore)
{
    Target target;
    const uint16_t port = freePort();
    CoreInstance core(667, directConfig(port));
    ASSERT_TRUE(core.start(port));
    auto open = socksConnect(port, "127.0.0.1", target.port(), 1);
    ASSERT_EQ(open.reply, 0);
    EXPECT_EQ(talk(open.fd, "before the child"), "target-v4 before the child");

    pid_t child = -1;
    char arg0[] = "sleep", arg1[] = "30";
    char *argv[] = {arg0, arg1, nullptr};
    ASSERT_EQ(posix_spawnp(&child, "sleep", nullptr, nullptr, argv, environ), 0);

    EXPECT_TRUE(proxy_stop(667));
    EXPECT_TRUE(closedByPeer(open.fd, 1000)) << "the connection stayed open in the child";
    close(open.fd);
    EXPECT_EQ(core.stop(), 0);
    EXPECT_FALSE(waitForPort("127.0.0.1", port, 200)) << "the child holds the core's listener";
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

TEST(Lifecycle, StoppingAnIdThatIsNotRunningIsHarmless)
{
    EXPECT_FALSE(proxy_stop(12345));
    EXPECT_FALSE(fenwor_shutdown(12345));
    EXPECT_FALSE(fenwor_shutdown(0));
}

TEST(Lifecycle, TwoInstancesRunSideBySide)
{
    Target target;
    const uint16_t p1 = freePort(), p2 = freePort();
    CoreInstance tunnel(666, directConfig(p1));
    CoreInstance relay(668, directConfig(p2));
    ASSERT_TRUE(tunnel.start(p1));
    ASSERT_TRUE(relay.start(p2));
    auto a = socksConnect(p1, "127.0.0.1", target.port(), 1);
    // The last argument follows the SOCKS5 address types: 1 for IPv4, 4 for IPv6. The differing
    // target-v4 and target-v6 answers show which path was taken.
    auto b = socksConnect(p2, "::1", target.port(), 4);
    ASSERT_EQ(a.reply, 0);
    ASSERT_EQ(b.reply, 0);
    EXPECT_EQ(talk(a.fd, "one"), "target-v4 one");
    EXPECT_EQ(talk(b.fd, "two"), "target-v6 two");

    EXPECT_TRUE(fenwor_shutdown(666));
    EXPECT_EQ(tunnel.stop(), 0);
    EXPECT_TRUE(closedByPeer(a.fd, 1000));
    // This connection was opened before 666 was shut down, so it proves that live traffic
    // survives, not just that 668 accepts new clients.
    EXPECT_EQ(talk(b.fd, "still there"), "target-v6 still there") << "668 is not disturbed";
    close(a.fd);
    close(b.fd);
    EXPECT_EQ(relay.stop(), 0);
}

TEST(Lifecycle, StartFailsAtOnceWithAReason)
{
    const uint16_t port = freePort();
    // Holds both id 700 and the port, which the last two cases below collide with.
    CoreInstance running(700, directConfig(port));
    ASSERT_TRUE(running.start(port));

    StderrCapture capture;
    struct Case {
        const char *name;
        uint16_t id;
        const char *text;
        int64_t rc;
        const char *log;
    };
    const std::string samePort = directConfig(port);
    // A free port of its own leaves the id as the only conflict. Both strings must outlive the
    // cases, which keep bare pointers into them.
    const std::string fine = directConfig(freePort());
    const std::vector<Case> cases = {
        {"null text", 701, nullptr, FENWOR_ERR_ARGUMENT, "no configuration text"},
        {"bad text", 701, "[General]\nsocks-port = x\n", FENWOR_ERR_CONFIG, "socks-port"},
        {"garbage", 701, "\x01\x02\xff garbage", FENWOR_ERR_CONFIG, "configuration rejected"},
        {"port in use", 701, samePort.c_str(), FENWOR_ERR_BIND, "cannot listen on 127.0.0.1:"},
        {"id running", 700, fine.c_str(), FENWOR_ERR_ALREADY_RUNNING, "already running"},
    };
    for (const auto &c : cases) {
        const auto t0 = steady_clock::now();
        EXPECT_EQ(fenwor_run_with_config_string(c.id, c.text), c.rc) << c.name;
        EXPECT_LT(steady_clock::now() - t0, milliseconds(500)) << c.name;
    }
    // One log covers all the cases, so a match shows that the reason was written, not which case
    // wrote it.
    const std::string log = capture.text();
    for (const auto &c : cases)
        EXPECT_NE(log.find(c.log), std::string::npos) << c.name << " in:\n" << log;
    EXPECT_FALSE(proxy_stop(701)) << "failed starts leave nothing running";
    EXPECT_EQ(running.stop(), 0);
}

TEST(Lifecycle, StopRightAfterStartIsNotLost)
{
    for (int i = 0; i < 20; ++i) {
        const uint16_t port = freePort();
        const std::string text = directConfig(port);
        // -100 marks that proxy_start has not returned yet.
        std::atomic<int64_t> rc{-100};
        std::thread t([&] { rc = proxy_start(710, text.c_str()); });
        // Stop as soon as the id is known, possibly before the listener is up.
        while (!proxy_stop(710) && rc == -100)
            std::this_thread::yield();
        t.join();
        EXPECT_EQ(rc, 0);
    }
}

TEST(Lifecycle, LogsNeverShowTheTrojanPassword)
{
    StderrCapture capture;
    const uint16_t port = freePort();
    const std::string text = "[General]\nloglevel = debug\nsocks-port = " + std::to_string(port) +
                             "\n[Proxy]\nT = trojan, 127.0.0.1, " + std::to_string(freePort()) +
                             ", password = Sup3rS3cretPassw0rd, sni = peer.test\n"
                             "[Proxy Group]\nG = fallback, T, check-interval = 1\n"
                             "[Rule]\nFINAL, G\n";
    CoreInstance core(720, text);
    ASSERT_TRUE(core.start(port));
    auto r = socksConnect(port, "127.0.0.1", 80, 1);
    EXPECT_NE(r.reply, 0);
    EXPECT_EQ(core.stop(), 0);
    // The appended line makes the configuration invalid after the password has been read, so the
    // rejection message is covered too.
    EXPECT_EQ(fenwor_run_with_config_string(721, (text + "bad line\n").c_str()), FENWOR_ERR_CONFIG);
    const std::string log = capture.text();
    // Proves that the failed dial was logged; with an empty log the password check below would
    // pass for nothing.
    EXPECT_NE(log.find("via G failed"), std::string::npos) << log;
    EXPECT_EQ(log.find("Sup3rS3cretPassw0rd"), std::string::npos) << log;
}

// Where users go is browsing history: at the default level no line names a destination, not
// even a failed dial; at debug both show.
TEST(Lifecycle, DestinationsAreLoggedAtDebugOnly)
{
    Target target;
    const uint16_t closedPort = freePort();
    for (const std::string level : {"info", "debug"}) {
        SCOPED_TRACE(level);
        // A fresh capture per level keeps the two logs apart, and opening it before the start
        // catches the listening line.
        StderrCapture capture;
        const uint16_t port = freePort();
        CoreInstance core(722, "[General]\nloglevel = " + level + "\nsocks-port = " + std::to_string(port) +
                                   "\n[Proxy]\nDirect = direct\n[Rule]\nFINAL, Direct\n");
        ASSERT_TRUE(core.start(port));
        auto ok = socksConnect(port, "127.0.0.1", target.port(), 1);
        ASSERT_EQ(ok.reply, 0);
        close(ok.fd);
        // Reply 5 is "connection refused" in SOCKS5, expected since nothing listens on closedPort.
        EXPECT_EQ(socksConnect(port, "127.0.0.1", closedPort, 1).reply, 5);
        EXPECT_EQ(core.stop(), 0);
        const std::string log = capture.text();
        const bool debug = level == "debug";
        // Comparing with debug checks both directions: at info the address must be absent (false
        // == false), at debug present (true == true).
        EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(target.port())) != std::string::npos, debug) << log;
        EXPECT_EQ(log.find("127.0.0.1:" + std::to_string(closedPort)) != std::string::npos, debug) << log;
        EXPECT_NE(log.find("SOCKS5 listening"), std::string::npos) << "the capture works: " << log;
    }
}
