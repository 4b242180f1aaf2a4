// One running core: the SOCKS5 listener, its connections, routing and outbounds.
#pragma once

#include "engine.h"
#include "router.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <unordered_set>

namespace fenwor {

class Instance {
public:
    Instance(uint16_t id, Config cfg);
    ~Instance();

    const Logger &log() const { return m_log; }
    // Builds outbounds and binds the listener. Returns 0 or a negative FENWOR_ERR_* code.
    int prepare();
    // Serves until stop; then closes everything that is left.
    void run();
    // Any thread.
    void requestStop();
    bool waitFinished(std::chrono::milliseconds timeout);
    void markFinished();
    // Any thread: bytes up and down since start and client connections open now, as of the
    // last sweep (at most half a second old).
    void readTraffic(uint64_t &up, uint64_t &down, uint32_t &open) const;
    // Any thread: how dials through the trojan servers went.
    const DialHealth &health() const { return m_health; }
    // Any thread: the client connections open at the last sweep as JSON text in `buffer`
    // (see fenwor_connections in fenwor.h). Returns the bytes written, or a negative code.
    int64_t writeConnections(char *buffer, size_t capacity) const;

    // One client connection as the last sweep saw it; shared between threads under a mutex.
    struct ConnectionView {
        uint64_t serial = 0;
        std::string host;
        uint16_t port = 0;
        int rule = -1;
        std::string ruleType;  // "" when no rule matched
        std::string ruleValue; // domain rules only: the list of blocks can be very long
        std::string via;       // the outbound or group the rule names
        const char *carried = "direct"; // "direct", "proxy", "reject" or "drop"
        uint64_t up = 0, down = 0;
        Clock::time_point opened;
    };

private:
    asio::awaitable<void> acceptLoop();
    asio::awaitable<void> sweepLoop();
    asio::awaitable<void> serve(tcp::socket s);
    asio::awaitable<void> session(Connection &conn);
    asio::awaitable<void> socksSession(Connection &conn, std::string &buf);
    asio::awaitable<void> httpSession(Connection &conn, std::string &buf);
    asio::awaitable<void> refuseHttp(Connection &conn, int code);
    enum class Opened { Ok, Rejected, Dropped, Failed, Aborted };
    struct OpenResult {
        Opened how;
        error_code ec;
    };
    // Routes the destination and connects its outbound into conn.outbound.
    asio::awaitable<OpenResult> open(Connection &conn, Destination &dest);
    asio::awaitable<void> relay(Connection &conn, std::string &early);
    // UDP ASSOCIATE, in udp_relay.cpp; clientPort 0 when the client named none.
    struct UdpAssociation;
    struct UdpCarrier;
    asio::awaitable<void> udpAssociate(Connection &conn, uint16_t clientPort);
    asio::awaitable<void> udpWatchControl(UdpAssociation &a);
    asio::awaitable<void> udpFromClient(UdpAssociation &a);
    asio::awaitable<void> udpSend(UdpAssociation &a, std::string_view address,
                                  std::string_view payload);
    asio::awaitable<void> udpFromDirect(UdpAssociation &a, asio::ip::udp::socket &s);
    asio::awaitable<void> udpFromCarrier(UdpAssociation &a, UdpCarrier &c);
    template <typename Awaitable> void spawnReader(UdpAssociation &a, Awaitable &&reader);
    int matchAddress(const asio::ip::address &a, int limit) const;
    Outbound *targetOf(int rule);
    bool addressCouldReroute(int limit);
    asio::awaitable<Outbound *> route(Destination &dest, Connection &conn, int &rule);
    asio::awaitable<void> pump(Connection &conn, Stream &src, Stream &dst, std::string *early,
                               int &done, uint64_t &moved);
    // A spare carrier's life on c, a connection of the instance's own (no route, not listed).
    asio::awaitable<void> holdSpare(TrojanOutbound &t, Connection *c);
    void closeSpares();
    void doStop();
    void forget(Connection *c);
    void teardown();
    template <typename F> void spawn(F &&f);

    uint16_t m_id;
    Logger m_log;
    Config m_cfg;
    BufferPool m_pool;
    std::unordered_set<Connection *> m_conns;
    Router m_router;
    std::vector<std::unique_ptr<Outbound>> m_outbounds;
    std::vector<Outbound *> m_ruleTargets;
    std::vector<int> m_ipRules; // indices of the IP rules, ascending
    DirectOutbound m_builtinDirect{"(built-in direct)"};
    bool m_stopping = false;

    // Traffic: connections count their own bytes; closed ones are folded in here and the sum
    // is published by the sweep. Only the published figures are shared between threads.
    uint64_t m_closedUp = 0;
    uint64_t m_closedDown = 0;
    uint32_t m_openClients = 0;
    std::atomic<uint64_t> m_shownUp{0};
    std::atomic<uint64_t> m_shownDown{0};
    std::atomic<uint32_t> m_shownOpen{0};

    DialHealth m_health;

    // Published by the sweep, newest first; readers copy it under the mutex, the relay never
    // touches it.
    uint64_t m_nextSerial = 1;
    mutable std::mutex m_viewMutex;
    std::vector<ConnectionView> m_views;
    void publishViews();

    std::unique_ptr<asio::io_context> m_ioc;
    std::unique_ptr<Resolver> m_resolver;
    std::unique_ptr<Env> m_env;
    std::unique_ptr<tcp::acceptor> m_acceptor;
    std::unique_ptr<asio::steady_timer> m_sweepTimer;
    std::unique_ptr<asio::steady_timer> m_forceTimer;
    std::vector<std::unique_ptr<asio::steady_timer>> m_healthTimers;

    std::mutex m_ctlMutex; // guards m_ioc against a stop from another thread
    bool m_stopRequested = false;

    std::mutex m_finishMutex;
    std::condition_variable m_finishCv;
    bool m_finished = false;
};

} // namespace fenwor
