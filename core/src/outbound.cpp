#include "engine.h"
#include "sys_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <climits>
#include <ctime>

#include <stdexcept>

namespace fenwor {

namespace {
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// One limit for a whole attempt: for trojan it spans the lookup, TCP, TLS and WebSocket steps
// together.
constexpr auto kDialTimeout = std::chrono::seconds(10);
// An attempt cut by its deadline shows up as an aborted or closed socket.
bool cutShort(const error_code &ec)
{
    return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

} // namespace

// Frees nothing; it only makes pending operations fail so that their coroutines end. It may run
// more than once, as serve() calls it again at the end.
void Connection::abort()
{
    aborted = true;
    error_code ec;
    if (client)
        client->close();
    if (outbound)
        outbound->close();
    if (dialing)
        dialing->close(ec);
    if (resolving)
        resolving->cancel();
}

// Leaves `aborted` false, which is how a group knows it may go on. The deadline is reset so that
// the next sweep does not cut again.
void Connection::cutAttempt()
{
    attemptDeadline = Clock::time_point::max();
    error_code ec;
    if (dialing)
        dialing->close(ec);
    if (resolving)
        resolving->cancel();
}

std::string Destination::text() const
{
    // The name wins over the address. IPv6 gets brackets to set off the port: 2001:db8::1 with
    // port 443 becomes "[2001:db8::1]:443".
    std::string host = !name.empty() ? name : ip ? ip->to_string() : std::string("?");
    if (name.empty() && ip && ip->is_v6())
        host = "[" + host + "]";
    return host + ":" + std::to_string(port);
}

asio::awaitable<std::pair<error_code, tcp::socket>>
connectAny(Env &env, const std::vector<asio::ip::address> &addrs, uint16_t port, Connection &conn)
{
    error_code last = asio::error::host_not_found;
    for (const auto &a : addrs) {
        tcp::socket s(env.ex);
        error_code oec;
        s.open(a.is_v4() ? tcp::v4() : tcp::v6(), oec);
        if (oec) {
            last = oec;
            continue;
        }
        sys::noInherit(s);
        conn.dialing = &s;
        auto [ec] = co_await s.async_connect(tcp::endpoint(a, port), kAwait);
        conn.dialing = nullptr;
        if (!ec) {
            error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            co_return std::pair{error_code{}, std::move(s)};
        }
        last = ec;
        if (conn.aborted)
            break;
    }
    co_return std::pair{last, tcp::socket(env.ex)};
}

// Base for outbounds that do not connect. open() and FallbackGroup::dial() sort out drop and
// reject before they get here.
asio::awaitable<DialResult> Outbound::dial(Env &, Destination &, Connection &)
{
    co_return DialResult{nullptr, asio::error::operation_not_supported, "not a connecting outbound"};
}

// Uses a literal address first, then the addresses found while routing, and looks the name up only
// when it has neither.
asio::awaitable<DialResult> DirectOutbound::dial(Env &env, Destination &dest, Connection &conn)
{
    conn.attemptDeadline = Clock::now() + kDialTimeout;
    std::vector<asio::ip::address> addrs;
    if (dest.ip) {
        addrs.push_back(*dest.ip);
    } else if (!dest.resolved.empty()) {
        addrs = dest.resolved;
    } else {
        auto [ec, found] = co_await env.resolver.resolve(dest.name, conn, kDialTimeout);
        if (ec)
            co_return DialResult{nullptr, ec, "cannot resolve the name: " + ec.message()};
        addrs = std::move(found);
    }
    auto [ec, sock] = co_await connectAny(env, addrs, dest.port, conn);
    conn.attemptDeadline = Clock::time_point::max();
    if (ec)
        co_return DialResult{nullptr, ec, "connect: " + ec.message()};
    co_return DialResult{std::make_unique<TcpStream>(std::move(sock)), {}, {}};
}

// ---------------------------------------------------------------- trojan

namespace {
// One slot number for the whole process: every TLS context stores its outbound under the same
// index.
int g_outboundIndex = -1;
}

TrojanOutbound::TrojanOutbound(const ProxyConfig &cfg) : Outbound(cfg.name, Kind::Trojan), m_cfg(cfg)
{
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(cfg.password.data(), cfg.password.size(), md, &len, EVP_sha224(), nullptr) != 1)
        throw std::runtime_error("SHA-224 is not available");
    static const char *hex = "0123456789abcdef";
    for (unsigned i = 0; i < len; ++i) {
        m_hexHash.push_back(hex[md[i] >> 4]);
        m_hexHash.push_back(hex[md[i] & 15]);
    }
    m_cfg.password.assign(m_cfg.password.size(), '\0'); // only the digest is needed from here on
    m_cfg.password.clear();

    m_ctx = SSL_CTX_new(TLS_client_method());
    if (!m_ctx)
        throw std::runtime_error("cannot create a TLS context");
    SSL_CTX_set_min_proto_version(m_ctx, TLS1_2_VERSION);
    // Our own order of key exchange groups, X25519 first, rather than the system's: an
    // OpenSSL configuration may put P-384 first (this build machine's does), and its generic
    // big-number arithmetic costs about 1 ms of CPU on each side of every connect. The NIST
    // curves stay offered for servers that take nothing else.
    if (SSL_CTX_set1_groups_list(m_ctx, "X25519:P-256:P-384:P-521") != 1)
        throw std::runtime_error("cannot set the TLS key exchange groups");
    // The system store plus whatever SSL_CERT_FILE / SSL_CERT_DIR name.
    if (!cfg.tlsInsecure && SSL_CTX_set_default_verify_paths(m_ctx) != 1)
        throw std::runtime_error("cannot load the trusted certificates");
    if (!cfg.tlsInsecure)
        SSL_CTX_set_cert_verify_callback(m_ctx, &TrojanOutbound::verifyChain, this);
    SSL_CTX_set_mode(m_ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                SSL_MODE_RELEASE_BUFFERS);
    // No read-ahead: the TLS stream's socket reader hands OpenSSL whole records out of one
    // large recv instead.
    SSL_CTX_set_session_cache_mode(m_ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
    if (g_outboundIndex < 0)
        g_outboundIndex = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    SSL_CTX_set_ex_data(m_ctx, g_outboundIndex, this);
    SSL_CTX_sess_set_new_cb(m_ctx, &TrojanOutbound::onNewSession);
}

TrojanOutbound::~TrojanOutbound()
{
    if (m_session)
        SSL_SESSION_free(m_session);
    if (m_ctx)
        SSL_CTX_free(m_ctx);
}

// Keeps only the newest session. Returning 1 takes over the reference, so the one replaced has to
// be freed here; returning 0 leaves the session to OpenSSL.
int TrojanOutbound::onNewSession(SSL *ssl, SSL_SESSION *session)
{
    auto *self = static_cast<TrojanOutbound *>(
        SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), g_outboundIndex));
    if (!self)
        return 0;
    if (self->m_session)
        SSL_SESSION_free(self->m_session);
    self->m_session = session;
    return 1; // we keep the reference
}

namespace {

bool appendDer(std::string &out, X509 *cert)
{
    const int len = cert ? i2d_X509(cert, nullptr) : -1;
    if (len <= 0)
        return false;
    const size_t at = out.size();
    out.resize(at + static_cast<size_t>(len));
    auto *p = reinterpret_cast<unsigned char *>(out.data() + at);
    return i2d_X509(cert, &p) == len;
}

// Seconds since the epoch, as the offset of t from now (no timegm on Windows).
bool toUnixTime(const ASN1_TIME *t, long long now, long long &out)
{
    int days = 0, secs = 0;
    if (!t || ASN1_TIME_diff(&days, &secs, nullptr, t) != 1)
        return false;
    out = now + days * 86400LL + secs;
    return true;
}

} // namespace

int TrojanOutbound::verifyChain(X509_STORE_CTX *store, void *arg)
{
    auto *self = static_cast<TrojanOutbound *>(arg);
    std::string der;
    bool keyed = appendDer(der, X509_STORE_CTX_get0_cert(store));
    if (STACK_OF(X509) *sent = X509_STORE_CTX_get0_untrusted(store))
        for (int i = 0; keyed && i < sk_X509_num(sent); ++i)
            keyed = appendDer(der, sk_X509_value(sent, i));
    const long long now = static_cast<long long>(std::time(nullptr));
    if (keyed)
        for (const auto &v : self->m_verified)
            if (v.der == der && now >= v.validFrom && now <= v.validUntil) {
                X509_STORE_CTX_set_error(store, X509_V_OK);
                return 1;
            }
    const int ok = X509_verify_cert(store);
    if (ok != 1 || !keyed || X509_STORE_CTX_get_error(store) != X509_V_OK)
        return ok;
    VerifiedChain v{std::move(der), LLONG_MIN, LLONG_MAX};
    STACK_OF(X509) *chain = X509_STORE_CTX_get0_chain(store);
    for (int i = 0; chain && i < sk_X509_num(chain); ++i) {
        long long from = 0, until = 0;
        X509 *c = sk_X509_value(chain, i);
        if (!toUnixTime(X509_get0_notBefore(c), now, from) ||
            !toUnixTime(X509_get0_notAfter(c), now, until))
            return ok; // a time we cannot read: verified, but not remembered
        v.validFrom = std::max(v.validFrom, from);
        v.validUntil = std::min(v.validUntil, until);
    }
    if (!chain)
        return ok;
    // A few chains: a server name may stand for several machines with certificates of their own.
    if (self->m_verified.size() >= 4)
        self->m_verified.erase(self->m_verified.begin());
    self->m_verified.push_back(std::move(v));
    return ok;
}

// Layout: hash, CRLF, command, address type, address, port, CRLF. For example.com:443 the part
// after the command is 03 0b, the eleven letters, then 01 bb.
std::string TrojanOutbound::requestHeader(const Destination &dest, char cmd) const
{
    std::string h;
    h.reserve(56 + 2 + 4 + 256 + 4);
    h += m_hexHash;
    h += "\r\n";
    h += cmd;
    // The length has to fit one byte. The name is preferred even when routing has resolved it, so
    // the server does its own lookup.
    if (!dest.name.empty() && dest.name.size() <= 255) {
        h += '\x03';
        h += static_cast<char>(dest.name.size());
        h += dest.name;
    } else if (dest.ip && dest.ip->is_v4()) {
        h += '\x01';
        const auto b = dest.ip->to_v4().to_bytes();
        h.append(reinterpret_cast<const char *>(b.data()), b.size());
    } else if (dest.ip) {
        h += '\x04';
        const auto b = dest.ip->to_v6().to_bytes();
        h.append(reinterpret_cast<const char *>(b.data()), b.size());
    }
    h += static_cast<char>(dest.port >> 8);
    h += static_cast<char>(dest.port & 0xff);
    h += "\r\n";
    return h;
}

asio::awaitable<DialResult> TrojanOutbound::openCarrier(Env &env, Connection &conn,
                                                        std::optional<Clock::time_point> until)
{
    conn.attemptDeadline = until ? *until : Clock::now() + kDialTimeout;
    std::vector<asio::ip::address> addrs;
    error_code ec;
    const auto literal = asio::ip::make_address(m_cfg.address, ec);
    if (!ec) {
        addrs.push_back(literal);
    } else {
        auto [rec, found] = co_await env.resolver.resolve(m_cfg.address, conn, kDialTimeout);
        if (rec)
            co_return DialResult{nullptr, rec, "cannot resolve server " + m_cfg.address};
        addrs = std::move(found);
    }
    auto [cec, sock] = co_await connectAny(env, addrs, m_cfg.port, conn);
    if (cec)
        co_return DialResult{nullptr, cec,
                             "connect to server: " +
                                 (cutShort(cec) ? std::string("no answer in time") : cec.message())};

    SSL_SESSION *resume = m_session;
    m_session = nullptr; // tickets are single use
    auto tls = std::make_unique<TlsStream>(std::move(sock), m_ctx, env.pool);
    const bool configured = tls->configure(m_cfg.sni, !m_cfg.tlsInsecure, resume);
    if (resume)
        SSL_SESSION_free(resume);
    if (!configured)
        co_return DialResult{nullptr, asio::error::invalid_argument, "cannot set up TLS"};
    conn.dialing = &tls->socket();
    auto hec = co_await tls->handshake();
    conn.dialing = nullptr;
    if (hec)
        co_return DialResult{nullptr, hec,
                             "TLS with server: " +
                                 (!tls->lastError().empty() ? tls->lastError()
                                  : cutShort(hec)           ? std::string("no answer in time")
                                                            : hec.message())};
    if (!m_cfg.ws)
        co_return DialResult{std::move(tls), {}, {}};

    auto ws = std::make_unique<WsStream>(std::move(tls), env.pool);
    conn.dialing = &ws->socket();
    auto wec = co_await ws->handshake(m_cfg.sni, m_cfg.wsPath);
    conn.dialing = nullptr;
    if (wec)
        co_return DialResult{nullptr, wec,
                             !ws->lastError().empty() ? ws->lastError()
                             : cutShort(wec) ? std::string("no WebSocket answer in time")
                                             : wec.message()};
    co_return DialResult{std::move(ws), {}, {}};
}

std::unique_ptr<Stream> TrojanOutbound::takeSpare()
{
    if (!m_spare)
        return nullptr;
    std::unique_ptr<Stream> s = std::move(m_spare);
    if (m_spareWait)
        m_spareWait->cancel(); // its holder has nothing left to hold
    if (Clock::now() - m_spareOpened >= kSpareLife) {
        s->close();
        return nullptr;
    }
    // The server speaks only after a request: an end, an error or any bytes (even part of a
    // record) mean it closed the connection or is out of step. TLS 1.3 messages after the
    // handshake (tickets) are taken in here and leave only would_block.
    char byte;
    error_code ec;
    if (s->readNow(&byte, 1, ec) != 0 || ec != asio::error::would_block || s->holdsPartialInput()) {
        s->close();
        return nullptr;
    }
    return s;
}

void TrojanOutbound::closeSpare()
{
    if (m_spare) {
        m_spare->close();
        m_spare.reset();
    }
    if (m_spareWait)
        m_spareWait->cancel();
}

void TrojanOutbound::spareSettled()
{
    m_spareOpening = false;
    if (m_spareWaiter)
        m_spareWaiter->cancel();
}

asio::awaitable<void> TrojanOutbound::keepSpare(Env &env, Connection &conn)
{
    if (conn.aborted) { // stopped before this coroutine first ran
        spareSettled();
        co_return;
    }
    auto r = co_await openCarrier(env, conn);
    conn.attemptDeadline = Clock::time_point::max();
    if (!r.ec && !m_cfg.ws && !conn.aborted)
        // The client's last handshake flight, so the server is done with the handshake
        // before the request comes.
        r.ec = co_await static_cast<TlsStream &>(*r.stream).sendQueued();
    if (r.ec || conn.aborted) {
        if (r.stream)
            r.stream->close();
        spareSettled();
        // Not health data: only user connections count there.
        if (!conn.aborted && env.log.enabled(LogLevel::Debug))
            env.log.debug("spare carrier to " + name() + " failed: " +
                          (r.why.empty() ? r.ec.message() : r.why));
        co_return;
    }
    if (m_spare) { // another one got there first (not expected: only one is opened at a time)
        r.stream->close();
        spareSettled();
        co_return;
    }
    asio::steady_timer wait(env.ex);
    Stream *mine = r.stream.get();
    m_spare = std::move(r.stream);
    m_spareOpened = Clock::now();
    m_spareWait = &wait;
    // Ends the wait on a stop, and on teardown puts back what this frame set, before the
    // socket's io_context goes.
    struct Guard {
        TrojanOutbound *self;
        Connection &conn;
        asio::steady_timer *wait;
        Stream *mine;
        ~Guard()
        {
            conn.resolving = nullptr;
            if (self->m_spareWait == wait)
                self->m_spareWait = nullptr;
            if (self->m_spare.get() == mine) {
                self->m_spare->close();
                self->m_spare.reset();
            }
        }
    } guard{this, conn, &wait, mine};
    spareSettled();
    conn.resolving = &wait; // an abort cancels it
    wait.expires_at(m_spareOpened + kSpareLife);
    co_await wait.async_wait(kAwait);
}

asio::awaitable<DialResult> TrojanOutbound::userCarrier(Env &env, Connection &conn)
{
    DialResult r;
    bool cut = false; // waited for the spare until this attempt's limit
    std::optional<Clock::time_point> until;
    if (m_spareOpening && !m_spareWaiter && !conn.aborted) {
        // The spare on its way was started before this connection came: it is ready sooner
        // than a carrier of our own would be. One connection waits for it; others open their
        // own. The wait is this connection's attempt, with the same limit.
        asio::steady_timer wait(env.ex);
        struct Guard {
            TrojanOutbound *self;
            Connection &conn;
            asio::steady_timer *wait;
            ~Guard()
            {
                conn.resolving = nullptr;
                if (self->m_spareWaiter == wait)
                    self->m_spareWaiter = nullptr;
            }
        } guard{this, conn, &wait};
        m_spareWaiter = &wait;
        conn.resolving = &wait; // an abort or the attempt's deadline cancels it
        conn.attemptDeadline = Clock::now() + kDialTimeout;
        until = conn.attemptDeadline; // a carrier of our own after a failed spare has the rest
        wait.expires_at(Clock::time_point::max());
        co_await wait.async_wait(kAwait);
        cut = m_spareOpening; // a settled spare wakes its waiter only after saying so
    }
    if (conn.aborted)
        r = DialResult{nullptr, asio::error::operation_aborted, "stopped"};
    else if (cut)
        r = DialResult{nullptr, asio::error::timed_out, "connect to server: no answer in time"};
    else if (auto spare = takeSpare())
        r.stream = std::move(spare);
    else
        r = co_await openCarrier(env, conn, until);
    conn.attemptDeadline = Clock::time_point::max();
    if (env.health && !conn.aborted)
        env.health->record(!r.ec);
    // Connections come in bursts: the next one finds its carrier ready.
    // The flag is set here: the spare's coroutine starts only on a later turn of the loop.
    if (!r.ec && !conn.aborted && env.openSpare && !m_spare && !m_spareOpening)
        m_spareOpening = env.openSpare(*this);
    co_return r;
}

asio::awaitable<DialResult> TrojanOutbound::dial(Env &env, Destination &dest, Connection &conn)
{
    auto r = co_await userCarrier(env, conn);
    if (r.ec)
        co_return r;
    r.stream = std::make_unique<TrojanStream>(std::move(r.stream), requestHeader(dest), env.pool);
    co_return r;
}

// Like dial(), but with command 3, and the header names the first destination.
asio::awaitable<DialResult> TrojanOutbound::dialUdp(Env &env, Destination &first, Connection &conn)
{
    auto r = co_await openCarrier(env, conn);
    conn.attemptDeadline = Clock::time_point::max();
    if (env.health && !conn.aborted)
        env.health->record(!r.ec);
    if (r.ec)
        co_return r;
    r.stream = std::make_unique<TrojanStream>(std::move(r.stream), requestHeader(first, '\x03'), env.pool);
    co_return r;
}

// ---------------------------------------------------------------- fallback group

Outbound *FallbackGroup::current() const
{
    // If all members are down, the first one is named, just as dial() starts from the front then.
    for (size_t i = 0; i < m_members.size(); ++i)
        if (m_healthy[i])
            return m_members[i];
    return m_members.empty() ? nullptr : m_members.front();
}

// All members start as healthy. m_healthy takes its size from m_members, not from the parameter
// that was moved from, so m_members must be declared first.
FallbackGroup::FallbackGroup(const GroupConfig &cfg, std::vector<Outbound *> members)
    : Outbound(cfg.name, Kind::Group), m_members(std::move(members)),
      m_healthy(m_members.size(), true), m_interval(cfg.checkIntervalSec)
{
}

asio::awaitable<DialResult> FallbackGroup::dial(Env &env, Destination &dest, Connection &conn)
{
    // First healthy member; when it fails, the next ones in order, marking it down.
    size_t start = 0;
    while (start < m_members.size() && !m_healthy[start])
        ++start;
    if (start == m_members.size())
        start = 0;
    DialResult last{nullptr, asio::error::host_unreachable, "group has no members"};
    for (size_t k = 0; k < m_members.size(); ++k) {
        // Wraps around so that members marked down get a last chance: of three with the first
        // down, the order is 1, 2, 0.
        const size_t i = (start + k) % m_members.size();
        Outbound *m = m_members[i];
        if (m->kind() == Kind::Drop || m->kind() == Kind::Reject)
            continue;
        last = co_await m->dial(env, dest, conn);
        if (!last.ec)
            co_return last;
        if (conn.aborted)
            co_return last;
        // A lone member is never marked down here, as there is nothing to switch to. One already
        // down is not logged again.
        if (m_members.size() > 1 && m_healthy[i]) {
            m_healthy[i] = false;
            env.log.info("group " + name() + ": member " + m->name() + " is down (" + last.why +
                         ")");
        }
    }
    co_return last;
}

// Probes each trojan member by opening a carrier and closing it, one after the other. The
// callbacks create and free the Connection, so the probe must not be touched after doneProbe().
asio::awaitable<void> FallbackGroup::healthLoop(Env &env, std::function<Connection *()> newProbe,
                                                std::function<bool(Connection *)> doneProbe,
                                                asio::steady_timer &timer)
{
    for (;;) {
        for (size_t i = 0; i < m_members.size(); ++i) {
            auto *t = dynamic_cast<TrojanOutbound *>(m_members[i]);
            if (!t)
                continue; // direct, drop and reject need no check
            Connection *probe = newProbe();
            if (!probe)
                co_return;
            auto r = co_await t->openCarrier(env, *probe);
            if (r.stream)
                r.stream->close();
            // The stream goes before doneProbe() frees the connection it was opened with.
            r.stream.reset();
            if (!doneProbe(probe))
                co_return;
            const bool up = !r.ec;
            if (up != m_healthy[i])
                env.log.info("group " + name() + ": member " + t->name() +
                             (up ? " is up" : " is down (" + r.why + ")"));
            m_healthy[i] = up;
        }
        // An interval of zero means a single round of checks.
        if (m_interval.count() == 0)
            co_return;
        timer.expires_after(m_interval);
        auto [ec] = co_await timer.async_wait(kAwait);
        if (ec)
            co_return;
    }
}

// Maps dial errors to SOCKS5 reply codes. operation_aborted counts as host unreachable because
// that is how an attempt cut by its deadline appears; anything not listed becomes the general
// failure, 1.
uint8_t socksReplyFor(const error_code &ec)
{
    namespace e = asio::error;
    if (ec == e::connection_refused)
        return 0x05;
    if (ec == e::network_unreachable)
        return 0x03;
    if (ec == e::host_unreachable || ec == e::host_not_found || ec == e::host_not_found_try_again ||
        ec == e::timed_out || ec == e::operation_aborted)
        return 0x04;
    return 0x01;
}

} // namespace fenwor
