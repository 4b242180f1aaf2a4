// A minimal HTTP/1.1 origin for benchmarks: GET /<bytes> answers that many bytes, then closes;
// GET /keep/<bytes> answers that many bytes and keeps the connection for the next request;
// PUT with a Content-Length takes that many bytes, answers 200 with an empty body and closes.
// Loopback only; one thread per connection.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

// Reads the body of an upload (what came with the head counts) and answers once all is in.
static void drainUpload(int fd, const std::string &req)
{
    const size_t headEnd = req.find("\r\n\r\n") + 4;
    std::string lower(req, 0, headEnd);
    for (char &c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The search runs on a lower-cased copy because header names ignore case. The leading CRLF
    // pins the match to the start of a line, so "X-Content-Length:" is not taken for it. The
    // pattern is 17 characters long, and strtoull skips the space after the colon. Without the
    // header nothing is awaited.
    const size_t at = lower.find("\r\ncontent-length:");
    unsigned long long left = at == std::string::npos ? 0 : std::strtoull(lower.c_str() + at + 17, nullptr, 10);
    const unsigned long long early = req.size() - headEnd;
    // Body bytes that arrived with the head are already in req: of 1000 announced with 300 here,
    // 700 remain. The comparison keeps the unsigned subtraction from wrapping.
    left = early >= left ? 0 : left - early;
    static thread_local std::vector<char> sink(1 << 20);
    while (left > 0) {
        const ssize_t n = recv(fd, sink.data(), sink.size(), 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        // A client may send more than it announced; the clamp ends the loop at zero instead of
        // wrapping.
        left -= std::min<unsigned long long>(left, static_cast<unsigned long long>(n));
    }
    const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // Without MSG_NOSIGNAL, writing to a client that has left would raise SIGPIPE and end the
    // whole process.
    send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
    close(fd);
}

// Request/response turns over one kept-alive connection: each request is read whole, then
// answered in one send of head and body together.
static void serveTurns(int fd, std::string req)
{
    char buf[4096];
    std::string answer;
    for (;;) {
        size_t end;
        while ((end = req.find("\r\n\r\n")) == std::string::npos) {
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0 || req.size() > 65536) {
                close(fd);
                return;
            }
            req.append(buf, static_cast<size_t>(n));
        }
        const size_t at = req.find("GET /keep/");
        const unsigned long long size =
            at == 0 ? std::strtoull(req.c_str() + 10, nullptr, 10) : 0;
        req.erase(0, end + 4);
        answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(size) + "\r\n\r\n";
        answer.append(std::min<unsigned long long>(size, 64ull << 20), 'x');
        for (size_t sent = 0; sent < answer.size();) {
            const ssize_t n = send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
            if (n <= 0) {
                close(fd);
                return;
            }
            sent += static_cast<size_t>(n);
        }
    }
}

static void serve(int fd)
{
    std::string req;
    char buf[4096];
    while (req.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) {
            close(fd);
            return;
        }
        req.append(buf, static_cast<size_t>(n));
        if (req.size() > 65536)
            break;
    }
    if (req.rfind("GET /keep/", 0) == 0) {
        serveTurns(fd, req);
        return;
    }
    if (req.rfind("PUT ", 0) == 0) {
        drainUpload(fd, req);
        return;
    }
    unsigned long long size = 0;
    if (req.rfind("GET /", 0) == 0)
        size = std::strtoull(req.c_str() + 5, nullptr, 10);
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                             "Connection: close\r\nContent-Length: " +
                             std::to_string(size) + "\r\n\r\n";
    send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    static std::vector<char> block(1 << 20, 'x');
    while (size > 0) {
        const size_t chunk = size < block.size() ? static_cast<size_t>(size) : block.size();
        const ssize_t n = send(fd, block.data(), chunk, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        size -= static_cast<unsigned long long>(n);
    }
    // Idle connections (size 0 with "Connection: keep-idle") stay until the client leaves.
    if (req.find("X-Hold: 1") != std::string::npos)
        while (recv(fd, buf, sizeof buf, 0) > 0) {
        }
    close(fd);
}

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: bench_target PORT\n");
        return 2;
    }
    const int lfd = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    if (bind(lfd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(lfd, 4096) != 0) {
        std::perror("bench_target");
        return 1;
    }
    for (;;) {
        const int fd = accept(lfd, nullptr, nullptr);
        if (fd < 0)
            continue;
        // The detached thread owns fd from here on; serve or drainUpload closes it.
        std::thread(serve, fd).detach();
    }
}
