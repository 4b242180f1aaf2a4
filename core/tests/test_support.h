// Helpers for the core's tests: free ports, a running core instance, a blocking SOCKS5
// client, a local target that records who connected, and real peers as child processes.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

namespace fenwor::test {

uint16_t freePort();
// Descriptors this process has open (from /proc/self/fd).
int countDescriptors();
// A TCP listener on 127.0.0.1 at a port the system picks; -1 when it cannot be made.
int listenLoopback(uint16_t &port, int backlog = 16);
// Connects to host:port (loopback), with a receive timeout; -1 on failure.
int connectTcp(const std::string &host, uint16_t port, int timeoutMs = 5000);
bool waitForPort(const std::string &host, uint16_t port, int timeoutMs = 5000);
bool sendAll(int fd, const std::string &data);
// Reads until `n` bytes, EOF or timeout; returns what came.
std::string recvExactly(int fd, size_t n);
std::string recvAll(int fd); // until EOF or timeout
// True when the peer closed the connection (EOF or reset) within `timeoutMs`.
bool closedByPeer(int fd, int timeoutMs);

// Runs one instance on its own thread, as the app's worker does.
class CoreInstance {
public:
    CoreInstance(uint16_t id, std::string config);
    ~CoreInstance();
    // Start and wait until the port accepts; false when it did not come up.
    bool start(uint16_t port);
    // Stop; returns the start call's result (-100 if it did not return).
    int64_t stop();
    bool finished() const { return m_done; }
    int64_t result() const { return m_rc; }

private:
    uint16_t m_id;
    std::string m_config;
    std::thread m_thread;
    std::atomic<bool> m_done{false};
    std::atomic<int64_t> m_rc{-100};
};

struct SocksResult {
    int fd = -1;      // open connection on success
    int reply = -1;   // SOCKS reply code, -1 when none came
};
// Connects through the proxy: atyp 1 with an IPv4 literal, 4 with IPv6, 3 with a name.
SocksResult socksConnect(uint16_t proxyPort, const std::string &host, uint16_t port, int atyp,
                         int timeoutMs = 5000);

// A target that answers each line with "<tag> <line>" and records where connections came from.
// "BULK" gets a long answer and an end; "BURST N" gets N bytes and a newline, the connection
// staying open.
class Target {
public:
    Target(); // listens on 127.0.0.1 and ::1 on one port
    ~Target();
    uint16_t port() const { return m_port; }
    struct Hit {
        std::string family; // "v4" or "v6"
        pid_t owner;        // process that owns the client socket, -1 if unknown
    };
    std::vector<Hit> hits();
    void clear();

private:
    void serve(int listenFd, const char *family);
    uint16_t m_port = 0;
    int m_fd4 = -1, m_fd6 = -1;
    std::atomic<bool> m_stop{false};
    std::vector<std::thread> m_threads;
    std::mutex m_mutex;
    std::vector<Hit> m_hits;
};

// An HTTP origin on 127.0.0.1 that takes one request per connection, records its head (with
// any body bytes that came along) and answers 200 with the body "origin" and a close.
class HttpOrigin {
public:
    HttpOrigin();
    ~HttpOrigin();
    uint16_t port() const { return m_port; }
    std::vector<std::string> heads();

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<std::string> m_heads;
};

// A UDP echo server on 127.0.0.1; records which process sent from each new source port.
class UdpEcho {
public:
    UdpEcho();
    ~UdpEcho();
    uint16_t port() const { return m_port; }
    std::vector<pid_t> senders();

private:
    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::mutex m_mutex;
    std::vector<uint16_t> m_ports;
    std::vector<pid_t> m_owners;
};

// A SOCKS5 UDP association through the proxy: the control connection and a UDP socket
// connected to the relay's port (fd -1 when the association was refused).
struct UdpAssociation {
    explicit UdpAssociation(uint16_t proxyPort);
    ~UdpAssociation();
    void end();
    int control = -1;
    int fd = -1;
    uint16_t relayPort = 0;
};
// The SOCKS5 UDP header for 127.0.0.1:port.
std::string udpHeader(uint16_t port);
struct UdpTally {
    int sent = 0, received = 0, intact = 0, reordered = 0;
    std::map<size_t, int> bySize; // payload size -> datagrams back
};
// `count` datagrams to the echo server, sizes in turn, at most 16 outstanding; each answer is
// checked byte for byte against what was sent.
UdpTally udpExchange(UdpAssociation &a, uint16_t echoPort, const std::vector<size_t> &sizes, int count);

// Talks one line through an open connection and returns the answer line.
std::string talk(int fd, const std::string &line);

struct TestCerts {
    std::string dir, ca, cert, key;
};
// A fresh CA and server certificate (names peer.test, localhost; 127.0.0.1, ::1).
TestCerts makeCerts(const std::string &dir);
std::string makeTempDir();

// A real peer (trojan or v2ray) started through testing/peers/run-peer.sh.
class Peer {
public:
    Peer(const std::vector<std::string> &args);
    ~Peer();
    pid_t pid() const { return m_pid; }
    void stop();

private:
    pid_t m_pid = -1;
};

// Any program as a child process in `dir`, output discarded; stopped by its PID.
class Child {
public:
    Child(const std::vector<std::string> &argv, const std::string &dir);
    ~Child();
    pid_t pid() const { return m_pid; }

private:
    pid_t m_pid = -1;
};

// Runs a command line through the shell and returns its standard output.
std::string runOutput(const std::string &command);

} // namespace fenwor::test
