// The running parts of one instance: connections, name resolution and outbounds.
#pragma once

#include "buffer_pool.h"
#include "config.h"
#include "log.h"
#include "stream.h"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

namespace fenwor {

using Clock = std::chrono::steady_clock;

class Outbound;
class TrojanOutbound;

// One client connection (or one health probe). The instance's sweeper aborts it when its
// deadline passes; stop aborts all of them.
struct Connection {
    std::unique_ptr<TcpStream> client;
    std::unique_ptr<Stream> outbound;
    tcp::socket *dialing = nullptr;          // socket being connected or handshaking
    asio::steady_timer *resolving = nullptr; // wait for a name lookup
    Clock::time_point deadline;
    // Limit of the current connect attempt: past it only that attempt is cut, so a group can
    // go on to its next member while the client waits.
    Clock::time_point attemptDeadline = Clock::time_point::max();
    bool aborted = false;
    // Payload bytes relayed from the client onwards and back to it.
    uint64_t bytesUp = 0;
    uint64_t bytesDown = 0;
    // Where a client connection went, set once routing decided (for fenwor_connections).
    struct Route {
        std::string host; // the name the client asked for, or the address as text
        uint16_t port = 0;
        int rule = -1;          // index in [Rule]; -1: no rule matched (built-in direct)
        const Outbound *via = nullptr;
    };
    std::optional<Route> route;
    uint64_t serial = 0; // order of acceptance; 0 for the core's own probes
    Clock::time_point opened = Clock::now();

    void abort();
    void cutAttempt();
};

struct Destination {
    std::string name; // lower case; empty when the client asked for an address
    std::optional<asio::ip::address> ip;
    uint16_t port = 0;
    std::vector<asio::ip::address> resolved; // filled by routing when it resolved the name
    std::string text() const;
};

struct DialResult {
    std::unique_ptr<Stream> stream;
    error_code ec;
    std::string why; // for the log; never holds a secret
};

// Resolves names with the system resolver, each lookup on a short-lived thread of its own, and
// caches answers for a short while. A lookup that hangs holds neither the instance's thread, nor
// other lookups, nor a stop: its waiters give up at their own limit and its late answer is only
// cached (or dropped once the resolver is closed). Lookups of one name in flight are shared.
class Resolver {
public:
    explicit Resolver(asio::any_io_executor ex);
    ~Resolver();
    // Waits at most `limit`; an abort or a cut attempt of the connection ends the wait early.
    asio::awaitable<std::pair<error_code, std::vector<asio::ip::address>>>
    resolve(const std::string &name, Connection &conn, Clock::duration limit);
    // Late answers are dropped from now on; call before the executor's context goes away.
    void close();

    struct Pending;
    struct Channel;

private:
    void finish(const std::string &name, const std::shared_ptr<Pending> &p);
    struct Entry {
        std::vector<asio::ip::address> addrs;
        error_code ec;
        Clock::time_point expires;
    };
    asio::any_io_executor m_ex;
    std::shared_ptr<Channel> m_channel;
    std::unordered_map<std::string, Entry> m_cache;
    std::unordered_map<std::string, std::shared_ptr<Pending>> m_pending;
};

// How dials through the trojan servers went, for fenwor_health. Written on the instance's
// thread, read from any.
struct DialHealth {
    const Clock::time_point started = Clock::now();
    std::atomic<uint64_t> ok{0};
    std::atomic<uint64_t> failed{0};
    std::atomic<uint32_t> failedSinceOk{0};
    std::atomic<int64_t> lastOkNs{-1}; // since `started`; -1 none yet

    void record(bool success)
    {
        if (success) {
            lastOkNs.store(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - started).count());
            failedSinceOk.store(0);
            ok.fetch_add(1);
        } else {
            failedSinceOk.fetch_add(1);
            failed.fetch_add(1);
        }
    }
};

struct Env {
    asio::any_io_executor ex;
    BufferPool &pool;
    Resolver &resolver;
    const Logger &log;
    DialHealth *health = nullptr;
    // Opens a spare carrier for the outbound in the background (the instance registers it as
    // one of its own connections, so a stop ends it). False when it did not (stopping).
    // Unset: no spares.
    std::function<bool(TrojanOutbound &)> openSpare;
};

// Connects to a list of addresses in turn; the socket is registered with the connection so
// an abort interrupts it.
asio::awaitable<std::pair<error_code, tcp::socket>>
connectAny(Env &env, const std::vector<asio::ip::address> &addrs, uint16_t port, Connection &conn);

class Outbound {
public:
    enum class Kind { Direct, Trojan, Drop, Reject, Group };
    Outbound(std::string name, Kind kind) : m_name(std::move(name)), m_kind(kind) {}
    virtual ~Outbound() = default;
    const std::string &name() const { return m_name; }
    Kind kind() const { return m_kind; }
    // Direct, Trojan and Group connect; Drop and Reject are handled by the caller.
    virtual asio::awaitable<DialResult> dial(Env &env, Destination &dest, Connection &conn);

private:
    std::string m_name;
    Kind m_kind;
};

class DirectOutbound final : public Outbound {
public:
    explicit DirectOutbound(std::string name) : Outbound(std::move(name), Kind::Direct) {}
    asio::awaitable<DialResult> dial(Env &env, Destination &dest, Connection &conn) override;
};

class TrojanOutbound final : public Outbound {
public:
    // Throws std::runtime_error when the TLS context cannot be set up.
    explicit TrojanOutbound(const ProxyConfig &cfg);
    ~TrojanOutbound() override;
    asio::awaitable<DialResult> dial(Env &env, Destination &dest, Connection &conn) override;
    // Opens the carrier (TCP, TLS, WebSocket upgrade) without a request: the health check.
    // The attempt ends at `until`, by default kDialTimeout from now.
    asio::awaitable<DialResult> openCarrier(Env &env, Connection &conn,
                                            std::optional<Clock::time_point> until = {});

    // The carrier for a UDP association: trojan's UDP form (CMD 3), packets after the header.
    asio::awaitable<DialResult> dialUdp(Env &env, Destination &first, Connection &conn);

    std::string requestHeader(const Destination &dest, char cmd = '\x01') const;

    // A spare carrier opened ahead of need, so the next connection of a burst skips the
    // handshakes. Servers drop a connection that sends no request after a few seconds.
    static constexpr auto kSpareLife = std::chrono::seconds(2);
    // The spare's whole life on `conn` (a connection of the instance's own, without a route):
    // opens the carrier, then holds it until a connection takes it, kSpareLife passes or conn
    // is aborted.
    asio::awaitable<void> keepSpare(Env &env, Connection &conn);
    // Closes the spare now, if there is one; its coroutine ends at once.
    void closeSpare();

private:
    // A carrier for a user connection: the spare when it is usable (or, for one connection,
    // the spare being opened, once it is), otherwise a new one; then the next spare. Counts in
    // the dial health.
    asio::awaitable<DialResult> userCarrier(Env &env, Connection &conn);
    // The spare if it is young and the server has said nothing on it (no end, no data).
    std::unique_ptr<Stream> takeSpare();

    std::unique_ptr<Stream> m_spare;
    Clock::time_point m_spareOpened;
    bool m_spareOpening = false;
    asio::steady_timer *m_spareWait = nullptr;   // the wait of the coroutine holding m_spare
    asio::steady_timer *m_spareWaiter = nullptr; // a user connection's wait for the one opening
    // The spare being opened is held or has failed: its waiter goes on.
    void spareSettled();

    ProxyConfig m_cfg;
    std::string m_hexHash; // hex SHA-224 of the password: what the server checks
    SSL_CTX *m_ctx = nullptr;
    SSL_SESSION *m_session = nullptr; // single use, replaced by every new ticket
    static int onNewSession(SSL *ssl, SSL_SESSION *session);

    // Server chains this outbound has verified (leaf first, as sent) and the time span within
    // which every certificate of the chain built for it is valid. A full handshake that
    // presents the same bytes skips the path building and signature checks; the server's
    // proof that it holds the leaf's key is checked by every handshake regardless. The name
    // checked never changes for one outbound, so the bytes are the whole key.
    struct VerifiedChain {
        std::string der;
        long long validFrom = 0, validUntil = 0;
    };
    std::vector<VerifiedChain> m_verified;
    static int verifyChain(X509_STORE_CTX *store, void *arg);
};

class FallbackGroup final : public Outbound {
public:
    FallbackGroup(const GroupConfig &cfg, std::vector<Outbound *> members);
    asio::awaitable<DialResult> dial(Env &env, Destination &dest, Connection &conn) override;
    // Checks every member now and then every check-interval until the instance stops.
    // newProbe gives a registered connection or null when stopping; doneProbe releases it and
    // says whether the instance still runs.
    asio::awaitable<void> healthLoop(Env &env, std::function<Connection *()> newProbe,
                                     std::function<bool(Connection *)> doneProbe,
                                     asio::steady_timer &timer);
    bool healthy(size_t i) const { return m_healthy[i]; }
    // The member a new connection tries first: the first healthy one.
    Outbound *current() const;
    std::chrono::seconds interval() const { return m_interval; }

private:
    std::vector<Outbound *> m_members;
    std::vector<bool> m_healthy;
    std::chrono::seconds m_interval;
};

uint8_t socksReplyFor(const error_code &ec);

} // namespace fenwor
