// SOCKS5 load tools for the benchmarks.
//   bench_client latency PROXY_PORT TARGET_PORT N     N sequential connects, each fetching a
//                                                      small page; prints median and p95 in ms
//   bench_client turns PROXY_PORT TARGET_PORT N BYTES  N request/response turns over one
//                                                      kept-alive connection, answers of BYTES;
//                                                      prints median and p95 per turn in ms
//   bench_client idle PROXY_PORT TARGET_PORT N SECS    opens N connections through the proxy,
//                                                      keeps them idle SECS seconds; prints
//                                                      "ready" once all are open
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

static int socksOpen(uint16_t proxy, uint16_t target, const std::string &request)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(proxy);
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    // Greeting, its answer, then CONNECT by name, as curl and the browsers do (Debian's trojan
    // client refuses a greeting that comes with more bytes).
    auto readExactly = [fd](char *r, size_t want) {
        size_t got = 0;
        while (got < want) {
            const ssize_t n = recv(fd, r + got, want - got, 0);
            if (n <= 0)
                return false;
            got += static_cast<size_t>(n);
        }
        return true;
    };
    char r[10];
    send(fd, "\x05\x01\x00", 3, MSG_NOSIGNAL);
    if (!readExactly(r, 2) || r[0] != 5 || r[1] != 0) {
        close(fd);
        return -1;
    }
    std::string connect("\x05\x01\x00\x03", 4);
    connect += static_cast<char>(9);
    connect += "localhost";
    connect += static_cast<char>(target >> 8);
    connect += static_cast<char>(target & 0xff);
    send(fd, connect.data(), connect.size(), MSG_NOSIGNAL);
    // The answer's bound address is IPv4 (10 bytes in all) from each client here.
    if (!readExactly(r, 10) || r[1] != 0 || r[3] != 1) {
        close(fd);
        return -1;
    }
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    return fd;
}

int main(int argc, char **argv)
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: bench_client latency|idle PROXY TARGET N [SECS]\n");
        return 2;
    }
    const std::string mode = argv[1];
    const auto proxy = static_cast<uint16_t>(std::atoi(argv[2]));
    const auto target = static_cast<uint16_t>(std::atoi(argv[3]));
    const int n = std::atoi(argv[4]);
    if (mode == "latency") {
        std::vector<double> ms;
        int failures = 0;
        for (int i = 0; i < n; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            const int fd = socksOpen(proxy, target, "GET /1024 HTTP/1.1\r\nHost: localhost\r\n\r\n");
            if (fd < 0) {
                ++failures;
                continue;
            }
            // Done when the whole answer is in (some clients hold the close back a while).
            char buf[4096];
            std::string answer;
            size_t want = std::string::npos;
            while (answer.size() < want) {
                const ssize_t r = recv(fd, buf, sizeof buf, 0);
                if (r <= 0)
                    break;
                answer.append(buf, static_cast<size_t>(r));
                const auto end = answer.find("\r\n\r\n");
                if (end != std::string::npos)
                    want = end + 4 + 1024;
            }
            close(fd);
            if (answer.size() < want || want == std::string::npos) {
                ++failures;
                continue;
            }
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::sort(ms.begin(), ms.end());
        if (ms.empty()) {
            std::printf("failures %d\n", failures);
            return 1;
        }
        std::printf("median_ms %.3f p95_ms %.3f failures %d\n", ms[ms.size() / 2],
                    ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], failures);
        return failures ? 1 : 0;
    }
    if (mode == "turns") {
        const unsigned long long bytes = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 300;
        const std::string request = "GET /keep/" + std::to_string(bytes) + " HTTP/1.1\r\nHost: localhost\r\n\r\n";
        const int fd = socksOpen(proxy, target, request);
        if (fd < 0) {
            std::printf("failures 1\n");
            return 1;
        }
        std::vector<char> buf(1 << 20);
        std::vector<double> ms;
        // The first turn opens the way (TLS, the trojan request); only the turns after it count.
        auto t0 = std::chrono::steady_clock::now();
        for (int i = 0; i <= n; ++i) {
            if (i > 0) {
                t0 = std::chrono::steady_clock::now();
                send(fd, request.data(), request.size(), MSG_NOSIGNAL);
            }
            std::string head;
            size_t want = std::string::npos, got = 0;
            while (got < want) {
                const ssize_t r = recv(fd, buf.data(), buf.size(), 0);
                if (r <= 0)
                    break;
                got += static_cast<size_t>(r);
                if (want == std::string::npos) {
                    head.append(buf.data(), static_cast<size_t>(r));
                    const auto end = head.find("\r\n\r\n");
                    if (end != std::string::npos)
                        want = end + 4 + bytes;
                }
            }
            if (got != want) {
                std::printf("failures 1 (turn %d: %zu bytes)\n", i, got);
                close(fd);
                return 1;
            }
            if (i > 0)
                ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        close(fd);
        std::sort(ms.begin(), ms.end());
        std::printf("median_ms %.3f p95_ms %.3f failures 0\n", ms[ms.size() / 2],
                    ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
        return 0;
    }
    if (mode == "idle") {
        const int secs = argc > 5 ? std::atoi(argv[5]) : 5;
        std::vector<int> fds;
        for (int i = 0; i < n; ++i) {
            const int fd = socksOpen(proxy, target, "GET /16 HTTP/1.1\r\nHost: localhost\r\nX-Hold: 1\r\n\r\n");
            if (fd < 0) {
                std::printf("failed after %d connections\n", i);
                return 1;
            }
            char buf[256];
            recv(fd, buf, sizeof buf, 0); // the small answer, so both directions were used
            fds.push_back(fd);
        }
        std::printf("ready %d\n", n);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::seconds(secs));
        for (int fd : fds)
            close(fd);
        return 0;
    }
    return 2;
}
