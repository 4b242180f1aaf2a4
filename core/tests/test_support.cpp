#include "test_support.h"

#include "fenwor.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>

extern char **environ;

namespace fenwor::test {

namespace {

// Accepts only numeric addresses, IPv4 first and then IPv6. A host name is not resolved and gives
// false, with len left unset.
bool fillAddr(const std::string &host, uint16_t port, sockaddr_storage &ss, socklen_t &len)
{
    std::memset(&ss, 0, sizeof ss);
    auto *a4 = reinterpret_cast<sockaddr_in *>(&ss);
    auto *a6 = reinterpret_cast<sockaddr_in6 *>(&ss);
    if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
        a4->sin_family = AF_INET;
        a4->sin_port = htons(port);
        len = sizeof(sockaddr_in);
        return true;
    }
    if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
        a6->sin6_family = AF_INET6;
        a6->sin6_port = htons(port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

void setTimeout(int fd, int ms)
{
    // 1500 ms becomes 1 s and 500000 µs. A value of 0 would mean no limit at all.
    timeval tv{ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// The process holding the TCP socket whose local port is `port` and remote port `remote`.
pid_t ownerOf(uint16_t port, uint16_t remote, bool udp = false)
{
    std::string inode;
    static const char *const tcpFiles[] = {"/proc/net/tcp", "/proc/net/tcp6"};
    static const char *const udpFiles[] = {"/proc/net/udp", "/proc/net/udp6"};
    // The IPv6 table is searched too, since an IPv6 socket talking to an IPv4 address is listed
    // there.
    for (const char *file : udp ? udpFiles : tcpFiles) {
        std::ifstream in(file);
        std::string line;
        // The first line holds the column titles.
        std::getline(in, line);
        while (std::getline(in, line)) {
            std::istringstream ls(line);
            std::string sl, local, rem, st, q, tr, rt, uid, to, ino;
            // Only the two addresses and the inode, the tenth column, are used; the others are
            // read to get past them. Addresses look like 0100007F:1F90, where the part after the
            // colon is the port in hex, here 8080.
            ls >> sl >> local >> rem >> st >> q >> tr >> rt >> uid >> to >> ino;
            const auto lp = std::stoul(local.substr(local.find(':') + 1), nullptr, 16);
            const auto rp = std::stoul(rem.substr(rem.find(':') + 1), nullptr, 16);
            // Both ports must match for TCP, because the accepted end of the same loopback
            // connection is listed with the two swapped. An unconnected UDP socket shows remote
            // port 0, so that is accepted as well.
            if (lp == port && (rp == remote || (udp && rp == 0))) {
                inode = ino;
                break;
            }
        }
        if (!inode.empty())
            break;
    }
    // Inode 0 marks a socket that no process holds any more, such as one in TIME_WAIT.
    if (inode.empty() || inode == "0")
        return -1;
    // Each entry in /proc/<pid>/fd is a link, and for a socket its text is this string. Finding
    // the process means comparing the links of every process that can be read.
    const std::string want = "socket:[" + inode + "]";
    DIR *proc = opendir("/proc");
    pid_t found = -1;
    while (dirent *d = readdir(proc)) {
        if (d->d_name[0] < '0' || d->d_name[0] > '9')
            continue;
        const std::string fdDir = std::string("/proc/") + d->d_name + "/fd";
        DIR *fds = opendir(fdDir.c_str());
        // The process may have exited since the listing, or belong to another user.
        if (!fds)
            continue;
        while (dirent *f = readdir(fds)) {
            char buf[64];
            const auto path = fdDir + "/" + f->d_name;
            const ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
            // readlink adds no terminating NUL, so the length has to come from n.
            if (n > 0 && std::string(buf, static_cast<size_t>(n)) == want) {
                found = std::atoi(d->d_name);
                break;
            }
        }
        closedir(fds);
        if (found != -1)
            break;
    }
    closedir(proc);
    return found;
}

} // namespace

uint16_t freePort()
{
    // Binding to port 0 lets the kernel choose, and getsockname tells which port it chose. The
    // socket is closed again, so the number is not reserved and should be used soon.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

int countDescriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d))
        ++n;
    closedir(d);
    return n;
}

int listenLoopback(uint16_t &port, int backlog)
{
    // The incoming value of port is ignored, and it is written only on success. The caller then
    // owns the returned descriptor.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

int connectTcp(const std::string &host, uint16_t port, int timeoutMs)
{
    sockaddr_storage ss;
    socklen_t len;
    if (!fillAddr(host, port, ss, len))
        return -1;
    const int fd = socket(ss.ss_family, SOCK_STREAM, 0);
    // Set before connect, because on Linux the send timeout limits connecting as well. It stays on
    // the socket and is what later ends a recv that gets no data.
    setTimeout(fd, timeoutMs);
    if (connect(fd, reinterpret_cast<sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    int one = 1;
    // Small writes go out at once instead of being gathered, which the byte-by-byte handshake test
    // relies on.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

bool waitForPort(const std::string &host, uint16_t port, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // Each try is a real connection that closes without sending, so the server under test sees
        // it too. The deadline is checked only between tries, so the last one can run past it.
        const int fd = connectTcp(host, port, 500);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

bool sendAll(int fd, const std::string &data)
{
    size_t off = 0;
    while (off < data.size()) {
        // Without MSG_NOSIGNAL, writing to a closed connection would raise SIGPIPE and end the
        // whole test process.
        const ssize_t n = send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        // send may take only part of the data, so the loop goes on from where it stopped.
        off += static_cast<size_t>(n);
    }
    return true;
}

std::string recvExactly(int fd, size_t n)
{
    std::string out;
    char buf[4096];
    while (out.size() < n) {
        // Never asks for more than is still missing, so whatever follows stays in the socket for
        // the next read.
        const ssize_t r = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
        // Close, error and timeout all end the loop, and the caller sees them as a result shorter
        // than n.
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

std::string recvAll(int fd)
{
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t r = recv(fd, buf, sizeof buf, 0);
        if (r <= 0)
            break;
        out.append(buf, static_cast<size_t>(r));
    }
    return out;
}

bool closedByPeer(int fd, int timeoutMs)
{
    pollfd p{fd, POLLIN, 0};
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // The remaining time is worked out anew each round, so a peer that keeps sending cannot
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            return false;
        if (poll(&p, 1, static_cast<int>(left)) <= 0)
            return false;
        char c;
        // Data that arrives is thrown away byte by byte until the end shows up. A reset counts as
        // closed just like an orderly end.
        const ssize_t r = recv(fd, &c, 1, MSG_DONTWAIT);
        if (r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK))
            return true;
    }
}

CoreInstance::CoreInstance(uint16_t id, std::string config) : m_id(id), m_config(std::move(config))
{
}

CoreInstance::~CoreInstance()
{
    // Joinable means started and not yet stopped. Destroying a std::thread in that state would
    // terminate the program.
    if (m_thread.joinable()) {
        fenwor_shutdown(m_id);
        m_thread.join();
    }
}

bool CoreInstance::start(uint16_t port)
{
    // The thread uses this object and its config text, so the instance must stay in place until it
    // is joined. The result is stored before m_done is set.
    m_thread = std::thread([this] {
        m_rc = proxy_start(m_id, m_config.c_str());
        m_done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // m_done ends the wait early when proxy_start has already returned, instead of using up the
    // five seconds.
    while (std::chrono::steady_clock::now() < end && !m_done) {
        const int fd = connectTcp("127.0.0.1", port, 500);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

int64_t CoreInstance::stop()
{
    proxy_stop(m_id);
    // Joining comes before m_rc is read, so the value is final. Afterwards the destructor finds
    // nothing left to do.
    if (m_thread.joinable())
        m_thread.join();
    return m_rc;
}

SocksResult socksConnect(uint16_t proxyPort, const std::string &host, uint16_t port, int atyp,
                         int timeoutMs)
{
    SocksResult res;
    const int fd = connectTcp("127.0.0.1", proxyPort, timeoutMs);
    if (fd < 0)
        return res;
    std::string req("\x05\x01\x00", 3);
    // Waits for the method answer before sending the request. Anything but "no authentication"
    // ends the attempt.
    if (!sendAll(fd, req) || recvExactly(fd, 2) != std::string("\x05\x00", 2)) {
        close(fd);
        return res;
    }
    std::string r("\x05\x01\x00", 3);
    r += static_cast<char>(atyp);
    // Type 1 sends 4 address bytes and type 4 sends 16. Any other value sends a name behind a
    // one-byte length, so the name must not exceed 255 bytes.
    if (atyp == 1) {
        in_addr a{};
        inet_pton(AF_INET, host.c_str(), &a);
        r.append(reinterpret_cast<char *>(&a), 4);
    } else if (atyp == 4) {
        in6_addr a{};
        inet_pton(AF_INET6, host.c_str(), &a);
        r.append(reinterpret_cast<char *>(&a), 16);
    } else {
        r += static_cast<char>(host.size());
        r += host;
    }
    r += static_cast<char>(port >> 8);
    r += static_cast<char>(port & 0xff);
    sendAll(fd, r);
    // Ten bytes is the size of a reply carrying an IPv4 address, and the second byte is the result
    // code.
    const auto reply = recvExactly(fd, 10);
    if (reply.size() == 10)
        res.reply = static_cast<unsigned char>(reply[1]);
    // On success the caller takes over the open connection; on any other code it is closed here.
    if (res.reply == 0)
        res.fd = fd;
    else
        close(fd);
    return res;
}

Target::Target()
{
    for (int attempt = 0; attempt < 50 && m_fd6 < 0; ++attempt) {
        if (m_fd4 >= 0)
            close(m_fd4);
        m_fd4 = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(m_fd4, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0)
            continue;
        socklen_t len = sizeof a;
        getsockname(m_fd4, reinterpret_cast<sockaddr *>(&a), &len);
        m_port = ntohs(a.sin_port);
        const int fd6 = socket(AF_INET6, SOCK_STREAM, 0);
        sockaddr_in6 b{};
        b.sin6_family = AF_INET6;
        b.sin6_addr = in6addr_loopback;
        b.sin6_port = htons(m_port);
        if (bind(fd6, reinterpret_cast<sockaddr *>(&b), sizeof b) == 0)
            m_fd6 = fd6;
        else
            close(fd6);
    }
    // Both sockets listen before the constructor returns, so a client may connect at once, even
    // before the threads reach accept.
    listen(m_fd4, 128);
    listen(m_fd6, 128);
    m_threads.emplace_back([this] { serve(m_fd4, "v4"); });
    m_threads.emplace_back([this] { serve(m_fd6, "v6"); });
}

Target::~Target()
{
    m_stop = true;
    // Shutting down the listeners wakes the threads blocked in accept. The descriptors are closed
    // only after the join, so their numbers cannot be reused while still in use.
    shutdown(m_fd4, SHUT_RDWR);
    shutdown(m_fd6, SHUT_RDWR);
    for (auto &t : m_threads)
        t.join();
    close(m_fd4);
    close(m_fd6);
}

void Target::serve(int listenFd, const char *family)
{
    std::vector<std::thread> workers;
    while (!m_stop) {
        sockaddr_storage ss;
        socklen_t len = sizeof ss;
        const int fd = accept(listenFd, reinterpret_cast<sockaddr *>(&ss), &len);
        if (fd < 0)
            break;
        const uint16_t srcPort = ss.ss_family == AF_INET
                                     ? ntohs(reinterpret_cast<sockaddr_in *>(&ss)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6 *>(&ss)->sin6_port);
        // Seen from the client, srcPort is the local port and m_port the remote one. The lookup
        // runs before anything is answered and outside the lock, as it walks /proc.
        const pid_t owner = ownerOf(srcPort, m_port);
        {
            std::lock_guard lock(m_mutex);
            m_hits.push_back({family, owner});
        }
        // Each connection gets its own thread, so a slow one does not hold up the others. fd is
        // captured by value because the loop variable is gone by the next accept.
        workers.emplace_back([fd, family] {
            setTimeout(fd, 10000);
            std::string line, pending;
            char chunk[65536];
            for (;;) {
                // One read can hold several lines: from "a\nb\n" the first round answers "a" and
                // the next takes "b" from pending without reading again.
                if (pending.empty()) {
                    const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
                    if (r <= 0)
                        break;
                    pending.assign(chunk, static_cast<size_t>(r));
                }
                const auto nl = pending.find('\n');
                // No newline yet, so this piece is kept in line and the rest is awaited.
                if (nl == std::string::npos) {
                    line += pending;
                    pending.clear();
                    continue;
                }
                line.append(pending, 0, nl);
                pending.erase(0, nl + 1);
                {
                    if (line == "BULK") {
                        // A long answer, to see data arrive in order and intact.
                        std::string big;
                        // The numbers 0 to 199999, each with a comma, come to 1288890 bytes, so a
                        // lost or swapped piece shows up in the text.
                        for (int i = 0; i < 200000; ++i)
                            big += std::to_string(i) + ",";
                        sendAll(fd, big);
                        // Ends only the sending side, so the client sees the end of the answer
                        // while this thread reads on until the client closes.
                        shutdown(fd, SHUT_WR);
                    } else if (line.starts_with("BURST ")) {
                        // N bytes and a newline, and the connection stays open: nothing
                        // behind the burst's tail pushes it through.
                        const size_t n = std::stoul(line.substr(6));
                        std::string burst(n, '\0');
                        // Only lowercase letters occur, so the newline at the end is the only one.
                        // The step every 4093 bytes breaks the 26-letter cycle, which lets a
                        // shifted or missing block be noticed.
                        for (size_t i = 0; i < n; ++i)
                            burst[i] = static_cast<char>('a' + (i * 7 + i / 4093) % 26);
                        sendAll(fd, burst + "\n");
                    } else {
                        // The family in the answer tells the test which listener was reached:
                        // "slow" over IPv4 gives "target-v4 slow".
                        sendAll(fd, std::string("target-") + family + " " + line + "\n");
                    }
                    line.clear();
                }
            }
            close(fd);
        });
    }
    // A worker ends when its client closes or stays silent for ten seconds, so this can take that
    // long.
    for (auto &w : workers)
        w.join();
}

std::vector<Target::Hit> Target::hits()
{
    std::lock_guard lock(m_mutex);
    return m_hits;
}

void Target::clear()
{
    // A connection accepted earlier whose owner is still being looked up can add its entry after
    // this.
    std::lock_guard lock(m_mutex);
    m_hits.clear();
}

std::string talk(int fd, const std::string &line)
{
    if (!sendAll(fd, line + "\n"))
        return {};
    // The answer is the only thing in flight, so reading in chunks cannot overshoot it.
    std::string out;
    char chunk[65536];
    for (;;) {
        const ssize_t r = recv(fd, chunk, sizeof chunk, 0);
        // On a close or timeout the part received so far is returned, so a comparison with the
        // full answer fails instead of hanging.
        if (r <= 0)
            return out;
        out.append(chunk, static_cast<size_t>(r));
        if (out.back() == '\n') {
            out.pop_back();
            return out;
        }
    }
}

std::string makeTempDir()
{
    // A writable array is needed because mkdtemp replaces the X characters in place. The directory
    // is left for the caller to remove.
    char tmpl[] = "/tmp/fenwor-test.XXXXXX";
    return mkdtemp(tmpl);
}

TestCerts makeCerts(const std::string &dir)
{
    // The command goes through the shell, so dir must not contain spaces or other characters the
    // shell interprets.
    const std::string cmd = std::string(FENWOR_PEERS_DIR) + "/make-test-certs.sh " + dir;
    // The failure is recorded without stopping, and the paths are returned even though the files
    // may not exist.
    if (std::system(cmd.c_str()) != 0)
        ADD_FAILURE() << "certificate generation failed";
    return {dir, dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
}

Peer::Peer(const std::vector<std::string> &args)
{
    std::vector<std::string> all{std::string(FENWOR_PEERS_DIR) + "/run-peer.sh"};
    all.insert(all.end(), args.begin(), args.end());
    // The pointers refer to the strings in all, which must not change until execv. The list is
    // built before fork, so the child has nothing to allocate.
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        // The peer goes when the test process goes, even if the test crashes.
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        const int devnull = open("/dev/null", O_WRONLY);
        // Only standard output is discarded; error messages still appear in the test log.
        dup2(devnull, 1);
        execv(argv[0], argv.data());
        // Reached only if execv fails. _exit skips the exit handlers and buffered output copied
        // from the test process.
        _exit(127);
    }
}

Peer::~Peer() { stop(); }

void Peer::stop()
{
    // The check matters because kill with 0 or -1 would signal a group or nearly every process. It
    // also covers a failed fork and a second call to stop().
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status;
        // Waits for the exit, so no zombie is left behind.
        waitpid(m_pid, &status, 0);
        m_pid = -1;
    }
}

HttpOrigin::HttpOrigin()
{
    m_fd = listenLoopback(m_port);
    m_thread = std::thread([this] {
        for (;;) {
            const int c = accept(m_fd, nullptr, nullptr);
            if (c < 0)
                return;
            setTimeout(c, 5000);
            std::string in;
            char buf[4096];
            // Reads to the blank line that ends the head. If the client closes sooner, whatever
            // came is recorded, which for a bare port probe is an empty string.
            while (in.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = recv(c, buf, sizeof buf, 0);
                if (n <= 0)
                    break;
                in.append(buf, static_cast<size_t>(n));
            }
            {
                // Stored before the response is sent, so a test that has its answer will find the
                // head in heads().
                std::lock_guard lock(m_mutex);
                m_heads.push_back(in);
            }
            sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 6\r\nConnection: close\r\n\r\norigin");
            shutdown(c, SHUT_WR);
            // Reads on until the client closes, because closing with unread data can cause a reset
            // that destroys the response on its way.
            while (recv(c, buf, sizeof buf, 0) > 0) {
            }
            close(c);
        }
    });
}

HttpOrigin::~HttpOrigin()
{
    // Makes the blocked accept fail, which ends the thread's loop.
    shutdown(m_fd, SHUT_RDWR);
    close(m_fd);
    m_thread.join();
}

std::vector<std::string> HttpOrigin::heads()
{
    std::lock_guard lock(m_mutex);
    return m_heads;
}

Child::Child(const std::vector<std::string> &args, const std::string &dir)
{
    std::vector<std::string> all = args;
    std::vector<char *> argv;
    for (auto &a : all)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    m_pid = fork();
    if (m_pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGTERM);
        // Exit code 126 means the directory could not be entered, 127 that the program could not
        // be started. Relative paths in the arguments are resolved from dir.
        if (chdir(dir.c_str()) != 0)
            _exit(126);
        const int devnull = open("/dev/null", O_RDWR);
        dup2(devnull, 0);
        dup2(devnull, 1);
        dup2(devnull, 2);
        // Unlike Peer, this searches PATH when the program name has no slash.
        execvp(argv[0], argv.data());
        _exit(127);
    }
}

Child::~Child()
{
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        int status;
        waitpid(m_pid, &status, 0);
    }
}

std::string runOutput(const std::string &command)
{
    std::string out;
    // Collects only standard output, and the exit status is not reported. An empty result can
    // therefore also mean that the command failed.
    FILE *p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

UdpEcho::UdpEcho()
{
    m_fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(m_fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    getsockname(m_fd, reinterpret_cast<sockaddr *>(&a), &len);
    m_port = ntohs(a.sin_port);
    int big = 4 << 20;
    // Asks for 4 MiB so that bursts are not lost at the echo itself; the kernel may grant less.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    m_thread = std::thread([this] {
        std::vector<char> buf(65536);
        while (!m_stop) {
            pollfd p{m_fd, POLLIN, 0};
            // Wakes every 100 ms to look at m_stop, so the destructor needs no other signal to end
            // the thread.
            if (poll(&p, 1, 100) <= 0)
                continue;
            sockaddr_in from{};
            socklen_t flen = sizeof from;
            const ssize_t n = recvfrom(m_fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr *>(&from), &flen);
            if (n < 0)
                continue;
            const uint16_t srcPort = ntohs(from.sin_port);
            bool known;
            {
                std::lock_guard lock(m_mutex);
                // The owner is looked up only for the first datagram from a port, so senders() has
                // one entry per source port and the costly /proc search is not repeated.
                known = std::find(m_ports.begin(), m_ports.end(), srcPort) != m_ports.end();
                if (!known)
                    m_ports.push_back(srcPort);
            }
            if (!known) {
                const pid_t owner = ownerOf(srcPort, 0, true);
                std::lock_guard lock(m_mutex);
                m_owners.push_back(owner);
            }
            // Sent after the owner is stored, so a test that has received its echo can already
            // read the owner from senders().
            sendto(m_fd, buf.data(), static_cast<size_t>(n), 0, reinterpret_cast<sockaddr *>(&from), flen);
        }
    });
}

UdpEcho::~UdpEcho()
{
    m_stop = true;
    m_thread.join();
    close(m_fd);
}

std::vector<pid_t> UdpEcho::senders()
{
    std::lock_guard lock(m_mutex);
    return m_owners;
}

UdpAssociation::UdpAssociation(uint16_t proxyPort)
{
    control = connectTcp("127.0.0.1", proxyPort);
    if (control < 0)
        return;
    sendAll(control, std::string("\x05\x01\x00\x05\x03\x00\x01\x00\x00\x00\x00\x00\x00", 13));
    const std::string answer = recvExactly(control, 12);
    // Method choice (2 bytes), then the reply: VER REP RSV ATYP=1 address(4) port(2).
    if (answer.size() < 12 || answer[0] != 5 || answer[1] != 0 || answer[3] != 0 || answer[5] != 1)
        return;
    // The casts keep bytes above 0x7f from turning negative: c3 50 gives 50000.
    relayPort = static_cast<uint16_t>((uint8_t(answer[10]) << 8) | uint8_t(answer[11]));
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    int big = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(relayPort);
    // Connecting a UDP socket fixes the relay as its peer, so plain send and recv work and
    // datagrams from elsewhere are filtered out.
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        fd = -1;
    }
}

UdpAssociation::~UdpAssociation() { end(); }

void UdpAssociation::end()
{
    if (fd >= 0)
        close(fd);
    // In SOCKS5 the association lasts only as long as this TCP connection, so it must stay open
    // while the relay is in use.
    if (control >= 0)
        close(control);
    // Makes a second call harmless, such as the destructor after an explicit end().
    fd = control = -1;
}

std::string udpHeader(uint16_t port)
{
    return std::string("\x00\x00\x00\x01\x7f\x00\x00\x01", 8) + static_cast<char>(port >> 8) +
           static_cast<char>(port & 0xff);
}

UdpTally udpExchange(UdpAssociation &a, uint16_t echoPort, const std::vector<size_t> &sizes, int count)
{
    UdpTally t;
    const std::string head = udpHeader(echoPort);
    auto payloadFor = [&](uint32_t seq) {
        // The first four bytes carry the sequence number, so smaller sizes are raised to 4. sizes
        // must not be empty, as its length is the divisor.
        const size_t size = std::max<size_t>(sizes[seq % sizes.size()], 4);
        std::string p(size, '\0');
        std::memcpy(p.data(), &seq, 4);
        // The filling depends only on seq and position, so the receiver can rebuild the expected
        // payload without keeping what was sent.
        for (size_t i = 4; i < size; ++i)
            p[i] = static_cast<char>((seq * 31 + i * 7) & 0xff);
        return p;
    };
    // At most 16 datagrams are unanswered at a time, which keeps the test from flooding the socket
    // buffers and causing losses of its own.
    constexpr int kWindow = 16;
    int accounted = 0;
    int64_t lastSeq = -1;
    std::vector<char> buf(70000);
    while (accounted < count) {
        while (t.sent < count && t.sent - accounted < kWindow) {
            const std::string d = head + payloadFor(static_cast<uint32_t>(t.sent));
            send(a.fd, d.data(), d.size(), 0);
            ++t.sent;
        }
        pollfd p{a.fd, POLLIN, 0};
        if (poll(&p, 1, 2000) <= 0) {
            accounted = t.sent; // what is out now is lost
            continue;
        }
        const ssize_t n = recv(a.fd, buf.data(), buf.size(), 0);
        if (n < 0)
            continue;
        ++t.received;
        ++accounted;
        const std::string got(buf.data(), static_cast<size_t>(n));
        uint32_t seq = 0;
        if (got.size() >= head.size() + 4)
            std::memcpy(&seq, got.data() + head.size(), 4);
        // The header must come back unchanged, since the echo answers from the very address the
        // datagram was sent to.
        if (got.compare(0, head.size(), head) == 0 && seq < static_cast<uint32_t>(t.sent) &&
            got.substr(head.size()) == payloadFor(seq))
            ++t.intact;
        // Compared with the highest number seen so far: the order 0, 2, 1, 3 counts one. Starting
        // at -1 keeps the first datagram from counting.
        if (static_cast<int64_t>(seq) < lastSeq)
            ++t.reordered;
        lastSeq = std::max<int64_t>(lastSeq, seq);
        ++t.bySize[got.size() - head.size()];
    }
    return t;
}

} // namespace fenwor::test
