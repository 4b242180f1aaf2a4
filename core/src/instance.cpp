#include "instance.h"

#include "sys_socket.h"

#include "../include/fenwor.h"
#include "http_proxy.h"
#include "socks5.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstring>

namespace fenwor {

namespace {
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
// Errors come back as the first tuple element instead of being thrown, hence the "auto [ec, ...]"
// at each wait.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// Set in serve() and not moved until open() has routed, so it covers the client's request and the
// routing lookup together.
constexpr auto kHandshakeTimeout = 5s;
// A lookup for routing gives up well inside the handshake limit; the name is routed by its
// domain rules then.
constexpr auto kRoutingLookupTimeout = 3s;
// Both pumps renew the same deadline, so traffic in either direction keeps a connection alive.
constexpr auto kIdleTimeout = 300s;
constexpr auto kDialPhaseTimeout = 30s;
// Once one direction has ended, the other gets this long without traffic.
constexpr auto kHalfClosedTimeout = 10s;
constexpr auto kForceStopAfter = 300ms;
// Deadlines are checked, and the traffic figures published, this often.
constexpr auto kSweepInterval = 500ms;

inline void countMoved(uint64_t &counter, size_t n)
{
#ifndef FENWOR_NO_TRAFFIC_COUNTERS // only for the benchmark's A/B build
    counter += n;
#else
    (void)counter;
    (void)n;
#endif
}
} // namespace

// Members are initialized in declaration order: m_log reads the level before cfg is moved away,
// and m_router is built from m_cfg because cfg is moved from by then. Reordering the fields would
// break this.
Instance::Instance(uint16_t id, Config cfg)
    : m_id(id), m_log(id, cfg.logLevel), m_cfg(std::move(cfg)), m_router(m_cfg)
{
}

// Matters when run() was never reached, such as after a failed bind; after run() the context is
// gone and teardown() returns at once.
Instance::~Instance() { teardown(); }

template <typename F> void Instance::spawn(F &&f)
{
    // The completion handler receives whatever escaped the coroutine. Logging it here keeps one
    // broken connection from ending run() for all the others.
    asio::co_spawn(*m_ioc, std::forward<F>(f), [this](std::exception_ptr e) {
        if (!e)
            return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception &ex) {
            m_log.error(std::string("internal error: ") + ex.what());
        }
    });
}

int Instance::prepare()
{
    // Outbounds by name, then the rule targets as pointers.
    std::unordered_map<std::string, Outbound *> byName;
    try {
        for (const auto &p : m_cfg.proxies) {
            std::unique_ptr<Outbound> o;
            switch (p.kind) {
            case ProxyConfig::Kind::Trojan:
                o = std::make_unique<TrojanOutbound>(p);
                break;
            case ProxyConfig::Kind::Direct:
                o = std::make_unique<DirectOutbound>(p.name);
                break;
            case ProxyConfig::Kind::Drop:
                o = std::make_unique<Outbound>(p.name, Outbound::Kind::Drop);
                break;
            case ProxyConfig::Kind::Reject:
                o = std::make_unique<Outbound>(p.name, Outbound::Kind::Reject);
                break;
            }
            byName[p.name] = o.get();
            m_outbounds.push_back(std::move(o));
        }
        for (const auto &g : m_cfg.groups) {
            std::vector<Outbound *> members;
            for (const auto &m : g.members)
                members.push_back(byName.at(m));
            auto o = std::make_unique<FallbackGroup>(g, std::move(members));
            byName[g.name] = o.get();
            m_outbounds.push_back(std::move(o));
        }
        for (size_t i = 0; i < m_router.ruleCount(); ++i)
            m_ruleTargets.push_back(byName.at(m_router.target(static_cast<int>(i))));
        for (size_t i = 0; i < m_cfg.rules.size(); ++i)
            if (m_cfg.rules[i].type == RuleConfig::Type::IpCidr)
                m_ipRules.push_back(static_cast<int>(i));
    } catch (const std::exception &e) {
        m_log.error(std::string("cannot set up outbounds: ") + e.what());
        return FENWOR_ERR_INTERNAL;
    }
    for (auto &p : m_cfg.proxies)
        p.password.clear();
    if (m_router.finalRule() == Router::kNoMatch)
        m_log.info("no FINAL rule: unmatched connections go direct");

    {
        std::lock_guard lock(m_ctlMutex);
        m_ioc = std::make_unique<asio::io_context>(1);
    }
    m_resolver = std::make_unique<Resolver>(m_ioc->get_executor());
    m_env.reset(new Env{m_ioc->get_executor(), m_pool, *m_resolver, m_log, &m_health, {}});
    m_env->openSpare = [this](TrojanOutbound &t) {
        if (m_stopping)
            return false;
        auto *c = new Connection;
        c->deadline = Clock::now() + kDialPhaseTimeout;
        m_conns.insert(c);
        spawn(holdSpare(t, c));
        return true;
    };
    m_sweepTimer = std::make_unique<asio::steady_timer>(*m_ioc);
    m_forceTimer = std::make_unique<asio::steady_timer>(*m_ioc);

    error_code ec;
    const auto addr = asio::ip::make_address(m_cfg.socksInterface, ec);
    const tcp::endpoint ep(addr, m_cfg.socksPort);
    const std::string where = (addr.is_v6() ? "[" + addr.to_string() + "]" : addr.to_string()) +
                              ":" + std::to_string(m_cfg.socksPort);
    m_acceptor = std::make_unique<tcp::acceptor>(*m_ioc);
    if (!ec)
        m_acceptor->open(ep.protocol(), ec);
    if (!ec)
        sys::noInherit(*m_acceptor);
    if (!ec)
        m_acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        m_acceptor->bind(ep, ec);
    if (!ec)
        m_acceptor->listen(1024, ec);
    if (ec) {
        m_log.error("cannot listen on " + where + ": " + ec.message());
        return FENWOR_ERR_BIND;
    }
    m_log.info("SOCKS5 listening on " + where);
    return 0;
}

// Queues the loops, then blocks in the context until a stop has let everything end. Nothing
// spawned here runs before m_ioc->run().
void Instance::run()
{
    spawn(acceptLoop());
    spawn(sweepLoop());
    for (auto &o : m_outbounds) {
        auto *g = dynamic_cast<FallbackGroup *>(o.get());
        if (!g)
            continue;
        // Held by unique_ptr so that the reference handed to healthLoop() survives later growth of
        // the vector.
        m_healthTimers.push_back(std::make_unique<asio::steady_timer>(*m_ioc));
        auto &timer = *m_healthTimers.back();
        spawn(g->healthLoop(
            *m_env,
            [this]() -> Connection * {
                // A null probe tells the health loop to end.
                if (m_stopping)
                    return nullptr;
                auto *c = new Connection;
                // A probe is listed in m_conns like a client, so the sweep and a stop can reach
                // it. Its overall limit is 2 * 30 = 60 seconds; the shorter attempt limit normally
                // strikes first.
                c->deadline = Clock::now() + 2 * kDialPhaseTimeout;
                m_conns.insert(c);
                return c;
            },
            [this](Connection *c) {
                // Taken out of the set before it is freed, so that no sweep can meet a dangling
                // pointer.
                forget(c);
                delete c;
                return !m_stopping;
            },
            timer));
    }
    {
        // A stop requested before m_ioc existed only left the flag, so it is posted here. One that
        // came later may be posted twice, which doStop() tolerates.
        std::lock_guard lock(m_ctlMutex);
        if (m_stopRequested)
            asio::post(*m_ioc, [this] { doStop(); });
    }
    m_ioc->run();
    teardown();
    m_log.info("stopped");
}

asio::awaitable<void> Instance::holdSpare(TrojanOutbound &t, Connection *c)
{
    // Teardown destroys this frame while it waits and deletes c itself.
    co_await t.keepSpare(*m_env, *c);
    forget(c);
    delete c;
}

void Instance::closeSpares()
{
    for (auto &o : m_outbounds)
        if (o->kind() == Outbound::Kind::Trojan)
            static_cast<TrojanOutbound &>(*o).closeSpare();
}

// Only posts, so that doStop() runs on the loop's thread and may touch the connections without a
// lock. The mutex keeps teardown() from destroying m_ioc between the test and the post.
void Instance::requestStop()
{
    std::lock_guard lock(m_ctlMutex);
    m_stopRequested = true;
    if (m_ioc)
        asio::post(*m_ioc, [this] { doStop(); });
}

void Instance::doStop()
{
    if (m_stopping)
        return;
    m_stopping = true;
    error_code ec;
    m_acceptor->close(ec);
    m_sweepTimer->cancel();
    for (auto &t : m_healthTimers)
        t->cancel();
    for (auto *c : m_conns)
        c->abort();
    closeSpares();
    if (m_conns.empty())
        return;
    // Everything should unwind at once; the timer is a last resort for whatever does not.
    m_forceTimer->expires_after(kForceStopAfter);
    m_forceTimer->async_wait([this](error_code e) {
        if (!e)
            m_ioc->stop();
    });
}

// Also called from guards while teardown() destroys suspended coroutines. m_forceTimer is already
// null then, hence the test.
void Instance::forget(Connection *c)
{
    m_conns.erase(c);
    // The last connection gone during a stop: nothing is left to wait for.
    if (m_stopping && m_conns.empty() && m_forceTimer)
        m_forceTimer->cancel();
}

void Instance::teardown()
{
    if (!m_ioc)
        return;
    if (m_resolver)
        m_resolver->close(); // lookup threads still out must not post into a context that goes
    m_ioc->stop();
    for (auto *c : m_conns)
        c->abort();
    closeSpares(); // their sockets must not outlive the io_context
    m_acceptor.reset();
    m_sweepTimer.reset();
    m_forceTimer.reset();
    m_healthTimers.clear();
    // Destroys what is still suspended; their guards take them out of m_conns.
    {
        std::lock_guard lock(m_ctlMutex);
        m_ioc.reset();
    }
    // Connections served by coroutines left with their frames; what remains are health probes
    // and spares.
    for (auto *c : m_conns)
        delete c;
    m_conns.clear();
    m_env.reset();
    m_resolver.reset();
}

bool Instance::waitFinished(std::chrono::milliseconds timeout)
{
    // The predicate covers spurious wakeups and a finish that came before the wait. The result is
    // false if the time ran out first.
    std::unique_lock lock(m_finishMutex);
    return m_finishCv.wait_for(lock, timeout, [this] { return m_finished; });
}

void Instance::markFinished()
{
    {
        // Changed under the mutex so that a waiter cannot test the flag and then miss the
        // notification.
        std::lock_guard lock(m_finishMutex);
        m_finished = true;
    }
    m_finishCv.notify_all();
}

asio::awaitable<void> Instance::acceptLoop()
{
    asio::steady_timer backoff(*m_ioc);
    for (;;) {
        auto [ec, sock] = co_await m_acceptor->async_accept(kAwait);
        if (m_stopping)
            co_return;
        if (ec) {
            // Out of descriptors and the like: wait a little instead of spinning.
            m_log.warning("accept failed: " + ec.message());
            backoff.expires_after(100ms);
            co_await backoff.async_wait(kAwait);
            continue;
        }
        sys::noInherit(sock);
        spawn(serve(std::move(sock)));
    }
}

asio::awaitable<void> Instance::sweepLoop()
{
    while (!m_stopping) { // a stop may run before this loop first does
        m_sweepTimer->expires_after(kSweepInterval);
        auto [ec] = co_await m_sweepTimer->async_wait(kAwait);
        if (ec || m_stopping)
            co_return;
        const auto now = Clock::now();
        uint64_t up = m_closedUp, down = m_closedDown;
        for (auto *c : m_conns) {
            up += c->bytesUp;
            down += c->bytesDown;
            if (c->aborted)
                continue;
            if (c->deadline < now)
                c->abort();
            else if (c->attemptDeadline < now)
                c->cutAttempt();
        }
        m_shownUp.store(up, std::memory_order_relaxed);
        m_shownDown.store(down, std::memory_order_relaxed);
        m_shownOpen.store(m_openClients, std::memory_order_relaxed);
        publishViews();
    }
}

namespace {

const char *ruleTypeName(RuleConfig::Type t)
{
    switch (t) {
    case RuleConfig::Type::IpCidr:
        return "IP-CIDR";
    case RuleConfig::Type::DomainSuffix:
        return "DOMAIN-SUFFIX";
    case RuleConfig::Type::DomainKeyword:
        return "DOMAIN-KEYWORD";
    case RuleConfig::Type::Final:
        return "FINAL";
    }
    return "";
}

const char *carriedBy(const Outbound *o)
{
    if (o && o->kind() == Outbound::Kind::Group)
        o = static_cast<const FallbackGroup *>(o)->current();
    if (!o)
        return "direct";
    switch (o->kind()) {
    case Outbound::Kind::Trojan:
        return "proxy";
    case Outbound::Kind::Reject:
        return "reject";
    case Outbound::Kind::Drop:
        return "drop";
    default:
        return "direct";
    }
}

// JSON string contents: quotes, backslashes and control characters escaped; bytes that are not
// UTF-8 become U+FFFD, so the text stays valid whatever a client sent as a name.
void appendJsonString(std::string &out, std::string_view s)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    size_t i = 0;
    while (i < s.size()) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x80) {
            if (c == '"' || c == '\\') {
                out += '\\';
                out += static_cast<char>(c);
            } else if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += hex[c >> 4];
                out += hex[c & 15];
            } else {
                out += static_cast<char>(c);
            }
            ++i;
            continue;
        }
        // The length of a well-formed sequence starting here, 0 when it is not one.
        size_t len = 0;
        uint32_t cp = 0;
        if (c >= 0xc2 && c <= 0xdf) {
            len = 2;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            len = 3;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            len = 4;
            cp = c & 0x07;
        }
        bool ok = len > 0 && i + len <= s.size();
        for (size_t k = 1; ok && k < len; ++k) {
            const auto d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = (cp << 6) | (d & 0x3f);
        }
        // Overlong forms, surrogates and values past U+10FFFF are not UTF-8 either.
        if (ok && ((len == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) ||
                   (len == 4 && (cp < 0x10000 || cp > 0x10ffff))))
            ok = false;
        if (ok) {
            out.append(s.substr(i, len));
            i += len;
        } else {
            out += "\\ufffd";
            ++i;
        }
    }
    out += '"';
}

} // namespace

void Instance::publishViews()
{
    std::vector<ConnectionView> views;
    views.reserve(m_conns.size());
    for (const Connection *c : m_conns) {
        if (!c->route || c->aborted)
            continue;
        ConnectionView v;
        v.serial = c->serial;
        v.host = c->route->host;
        v.port = c->route->port;
        v.rule = c->route->rule;
        if (v.rule >= 0 && static_cast<size_t>(v.rule) < m_cfg.rules.size()) {
            const RuleConfig &r = m_cfg.rules[static_cast<size_t>(v.rule)];
            v.ruleType = ruleTypeName(r.type);
            if (r.type == RuleConfig::Type::DomainSuffix || r.type == RuleConfig::Type::DomainKeyword)
                v.ruleValue = r.value;
        }
        v.via = c->route->via ? c->route->via->name() : m_builtinDirect.name();
        v.carried = carriedBy(c->route->via);
        v.up = c->bytesUp;
        v.down = c->bytesDown;
        v.opened = c->opened;
        views.push_back(std::move(v));
    }
    std::sort(views.begin(), views.end(),
              [](const ConnectionView &a, const ConnectionView &b) { return a.serial > b.serial; });
    std::lock_guard lock(m_viewMutex);
    m_views.swap(views);
}

int64_t Instance::writeConnections(char *buffer, size_t capacity) const
{
    std::vector<ConnectionView> views;
    {
        std::lock_guard lock(m_viewMutex);
        views = m_views;
    }
    const auto now = Clock::now();
    std::vector<std::string> entries;
    entries.reserve(views.size());
    for (const ConnectionView &v : views) {
        std::string e = "{\"id\":" + std::to_string(v.serial) + ",\"host\":";
        appendJsonString(e, v.host);
        e += ",\"port\":" + std::to_string(v.port);
        e += ",\"rule\":";
        appendJsonString(e, v.ruleType);
        if (!v.ruleValue.empty()) {
            e += ",\"rule_value\":";
            appendJsonString(e, v.ruleValue);
        }
        e += ",\"rule_index\":" + std::to_string(v.rule);
        e += ",\"via\":";
        appendJsonString(e, v.via);
        e += ",\"route\":\"";
        e += v.carried;
        e += "\",\"up\":" + std::to_string(v.up) + ",\"down\":" + std::to_string(v.down);
        const auto age = std::chrono::duration_cast<std::chrono::milliseconds>(now - v.opened).count();
        e += ",\"age_ms\":" + std::to_string(age < 0 ? 0 : age) + "}";
        entries.push_back(std::move(e));
    }
    const std::string head = "{\"connections\":[";
    const auto tail = [&](size_t kept) {
        return "],\"total\":" + std::to_string(entries.size()) +
               ",\"omitted\":" + std::to_string(entries.size() - kept) + "}";
    };
    // The newest entries that fit, with room for the closing part and the NUL.
    size_t kept = 0;
    size_t body = 0;
    if (head.size() + tail(0).size() + 1 > capacity)
        return FENWOR_ERR_ARGUMENT;
    while (kept < entries.size()) {
        const size_t next = body + entries[kept].size() + (kept ? 1 : 0);
        if (head.size() + next + tail(kept + 1).size() + 1 > capacity)
            break;
        body = next;
        ++kept;
    }
    std::string text = head;
    text.reserve(head.size() + body + 64);
    for (size_t i = 0; i < kept; ++i) {
        if (i)
            text += ',';
        text += entries[i];
    }
    text += tail(kept);
    std::memcpy(buffer, text.data(), text.size());
    buffer[text.size()] = '\0';
    return static_cast<int64_t>(text.size());
}

// The three values are loaded separately, so a reader may get figures from two neighbouring
// sweeps.
void Instance::readTraffic(uint64_t &up, uint64_t &down, uint32_t &open) const
{
    up = m_shownUp.load(std::memory_order_relaxed);
    down = m_shownDown.load(std::memory_order_relaxed);
    open = m_shownOpen.load(std::memory_order_relaxed);
}

asio::awaitable<void> Instance::serve(tcp::socket s)
{
    Connection conn;
    conn.client = std::make_unique<TcpStream>(std::move(s));
    conn.deadline = Clock::now() + kHandshakeTimeout;
    struct Guard {
        Instance *self;
        Connection *c;
        ~Guard()
        {
            // Folded in once here, so the relay itself touches only its own connection.
            self->m_closedUp += c->bytesUp;
            self->m_closedDown += c->bytesDown;
            --self->m_openClients;
            self->forget(c);
        }
    } guard{this, &conn};
    ++m_openClients;
    conn.serial = m_nextSerial++;
    m_conns.insert(&conn);
    if (m_stopping)
        co_return;
    co_await session(conn);
    conn.abort();
}

namespace {

// Reads from the client until `parse` is satisfied; leaves any extra bytes in `buf`.
template <typename Parse>
asio::awaitable<bool> readUntil(TcpStream &client, std::string &buf, size_t limit, Parse parse)
{
    // The limit is tested before a read, so the buffer can pass it by up to one chunk: with 1024
    // it may reach 1536 bytes.
    char chunk[512];
    for (;;) {
        // Tried before reading, since a client may send its next message together with the last
        // one and the bytes are then already here.
        if (parse(buf))
            co_return true;
        if (buf.size() > limit)
            co_return false;
        if (auto ec = co_await client.waitReadable())
            co_return false;
        error_code ec;
        const size_t n = client.readNow(chunk, sizeof chunk, ec);
        // would_block after a wakeup is no failure: nothing is appended and the loop waits again.
        // End of stream and other errors give up.
        if (n == 0 && ec != asio::error::would_block && ec != asio::error::try_again)
            co_return false;
        buf.append(chunk, n);
    }
}

// Sets either ip or name, never both. route() depends on this: a literal is matched by address
// rules, a name by name rules first.
Destination destinationFor(const std::string &host, uint16_t port)
{
    Destination dest;
    dest.port = port;
    error_code ec;
    const auto literal = asio::ip::make_address(host, ec);
    if (!ec)
        dest.ip = literal;
    else
        dest.name = normalizeName(host);
    return dest;
}

} // namespace

asio::awaitable<void> Instance::session(Connection &conn)
{
    std::string buf;
    // The limit of 0 still allows one read, as an empty buffer does not exceed it. The first byte
    // stays in buf for the real parser.
    if (!co_await readUntil(*conn.client, buf, 0, [](const std::string &b) { return !b.empty(); }))
        co_return;
    // A SOCKS5 greeting begins with its version, 5; anything else is read as an HTTP request.
    if (buf[0] == 5)
        co_await socksSession(conn, buf);
    else
        co_await httpSession(conn, buf);
}

asio::awaitable<void> Instance::socksSession(Connection &conn, std::string &buf)
{
    TcpStream &client = *conn.client;
    socks5::Greeting greeting;
    if (!co_await readUntil(client, buf, 1024, [&](const std::string &b) {
            greeting = socks5::parseGreeting(b);
            return greeting.status != socks5::Status::NeedMore;
        }))
        co_return;
    if (greeting.status == socks5::Status::Fail)
        co_return; // no methods: nothing sensible to answer
    buf.erase(0, greeting.consumed);
    // The answer is 5,0 to go on without authentication, or 5,0xff when the client did not offer
    // that; the session ends after the latter.
    const char method[2] = {5, greeting.noAuthOffered ? '\x00' : '\xff'};
    if (co_await client.writeAll(method, 2, nullptr, 0) || !greeting.noAuthOffered)
        co_return;

    socks5::Request req;
    if (!co_await readUntil(client, buf, 1024, [&](const std::string &b) {
            req = socks5::parseRequest(b);
            return req.status != socks5::Status::NeedMore;
        }))
        co_return;
    if (req.status == socks5::Status::Fail) {
        // 0xff marks a failure for which there is no reply to send.
        if (req.failReply != 0xff) {
            const auto r = socks5::makeReply(req.failReply);
            co_await client.writeAll(r.data(), r.size(), nullptr, 0);
        }
        co_return;
    }
    buf.erase(0, req.consumed); // bytes the client sent ahead of our answer
    Destination dest;
    if (req.atyp == 0x01) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), req.addr, 4);
        dest.ip = asio::ip::address_v4(b);
        dest.port = req.port;
    } else if (req.atyp == 0x04) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), req.addr, 16);
        dest.ip = asio::ip::address_v6(b);
        dest.port = req.port;
    } else {
        // A client may send an address as text in the name field; destinationFor() recognises it,
        // so that address rules apply to it too.
        dest = destinationFor(req.host, req.port);
    }

    if (req.cmd == 0x03) {
        // The port counts only beside an address; with a name, 0 is passed, meaning none was
        // given.
        co_await udpAssociate(conn, req.atyp != 0x03 ? req.port : 0);
        co_return;
    }

    // The reply waits for the dial, so that a refusal or failure can still be told to the client.
    const auto opened = co_await open(conn, dest);
    if (opened.how == Opened::Rejected || opened.how == Opened::Failed) {
        const auto r = socks5::makeReply(opened.how == Opened::Rejected ? uint8_t(socks5::kNotAllowed)
                                                                        : socksReplyFor(opened.ec));
        co_await client.writeAll(r.data(), r.size(), nullptr, 0);
        co_return;
    }
    if (opened.how != Opened::Ok)
        co_return; // dropped (closed without an answer) or stopping
    const auto ok = socks5::makeReply(socks5::kSucceeded);
    if (co_await client.writeAll(ok.data(), ok.size(), nullptr, 0))
        co_return;
    co_await relay(conn, buf);
}

// Failures become status codes: 400 for a bad head, 403 for a reject rule, 504 for a dial that ran
// out of time and 502 for other dial errors.
asio::awaitable<void> Instance::httpSession(Connection &conn, std::string &buf)
{
    TcpStream &client = *conn.client;
    http::Request req;
    if (!co_await readUntil(client, buf, http::kMaxHead, [&](const std::string &b) {
            req = http::parseHead(b);
            return req.status != http::Status::NeedMore;
        }))
        co_return;
    if (req.status == http::Status::Fail) {
        co_await refuseHttp(conn, 400);
        co_return;
    }
    Destination dest = destinationFor(req.host, req.port);
    const auto opened = co_await open(conn, dest);
    if (opened.how == Opened::Rejected) {
        co_await refuseHttp(conn, 403);
        co_return;
    }
    if (opened.how == Opened::Failed) {
        const auto &ec = opened.ec;
        // A dial cut by its attempt deadline has its socket closed and so reports
        // operation_aborted, which counts as a timeout here.
        const bool late = ec == asio::error::timed_out || ec == asio::error::operation_aborted;
        co_await refuseHttp(conn, late ? 504 : 502);
        co_return;
    }
    if (opened.how != Opened::Ok)
        co_return;
    // Drops the client's own head and keeps what followed it. With a 200-byte head and 250 bytes
    // read, 50 bytes of body or tunnel data remain for relay().
    buf.erase(0, req.consumed);
    if (req.connect) {
        static const std::string established = "HTTP/1.1 200 Connection established\r\n\r\n";
        if (co_await client.writeAll(established.data(), established.size(), nullptr, 0))
            co_return;
    } else {
        buf.insert(0, req.forward); // goes out ahead of whatever body bytes came with the head
    }
    co_await relay(conn, buf);
}

asio::awaitable<void> Instance::refuseHttp(Connection &conn, int code)
{
    TcpStream &client = *conn.client;
    const std::string answer = http::errorResponse(code);
    if (co_await client.writeAll(answer.data(), answer.size(), nullptr, 0))
        co_return;
    client.shutdownSend();
    // Closing with unread input would reset the connection and could destroy the answer on
    // its way; read a bounded amount until the client closes, for a short while.
    conn.deadline = Clock::now() + 2s;
    char sink[4096];
    size_t drained = 0;
    // Two bounds apply: 256 KiB here, and the deadline above, which the sweep enforces by closing
    // the socket so that the wait fails.
    while (drained < 256 * 1024) {
        if (co_await client.waitReadable())
            co_return;
        error_code ec;
        const size_t n = client.readNow(sink, sizeof sink, ec);
        if (n == 0 && ec != asio::error::would_block && ec != asio::error::try_again)
            co_return;
        drained += n;
    }
}

asio::awaitable<Instance::OpenResult> Instance::open(Connection &conn, Destination &dest)
{
    int rule = Router::kNoMatch;
    Outbound *out = co_await route(dest, conn, rule);
    if (conn.aborted)
        co_return OpenResult{Opened::Aborted, {}};
    const std::string via = out->name();
    conn.route = Connection::Route{dest.name.empty() && dest.ip ? dest.ip->to_string() : dest.name, dest.port,
                                   rule == Router::kNoMatch ? -1 : rule, out};
    if (m_log.enabled(LogLevel::Debug))
        m_log.debug(dest.text() + " -> " + via +
                    (rule == Router::kNoMatch ? std::string(" (no rule)")
                                              : " (rule " + std::to_string(rule + 1) + ")"));
    if (out->kind() == Outbound::Kind::Reject)
        co_return OpenResult{Opened::Rejected, {}};
    if (out->kind() == Outbound::Kind::Drop)
        co_return OpenResult{Opened::Dropped, {}};

    // Each attempt has its own limit; this bounds a group trying member after member.
    conn.deadline = Clock::now() + kDialPhaseTimeout;
    auto result = co_await out->dial(*m_env, dest, conn);
    if (result.ec) {
        // Destinations are browsing history: debug only, failures included.
        if ((!conn.aborted || !m_stopping) && m_log.enabled(LogLevel::Debug))
            m_log.debug(dest.text() + " via " + via + " failed: " + result.why);
        co_return OpenResult{conn.aborted ? Opened::Aborted : Opened::Failed, result.ec};
    }
    conn.outbound = std::move(result.stream);
    co_return OpenResult{conn.aborted ? Opened::Aborted : Opened::Ok, {}};
}

asio::awaitable<void> Instance::relay(Connection &conn, std::string &early)
{
    conn.deadline = Clock::now() + kIdleTimeout;
    int done = 0;
    // Waits for both directions. They share `done`, which lives in this frame, and a pump that
    // fails calls abort() to make the other one's wait fail too. Only the client's direction has
    // early bytes.
    co_await (pump(conn, *conn.client, *conn.outbound, &early, done, conn.bytesUp) &&
              pump(conn, *conn.outbound, *conn.client, nullptr, done, conn.bytesDown));
}

int Instance::matchAddress(const asio::ip::address &a, int limit) const
{
    if (a.is_v4())
        return m_router.matchIpv4(a.to_v4().to_uint(), limit);
    // Folds the bytes with the first one on top, so an address beginning 2001: gives a number
    // whose highest 16 bits are 0x2001.
    unsigned __int128 v = 0;
    for (auto x : a.to_v6().to_bytes())
        v = (v << 8) | x;
    return m_router.matchIpv6(v, limit);
}

Outbound *Instance::targetOf(int rule)
{
    // Without a matching rule the built-in direct outbound is used, so the result is never a
    // missing target.
    return rule == Router::kNoMatch ? static_cast<Outbound *>(&m_builtinDirect)
                                    : m_ruleTargets[static_cast<size_t>(rule)];
}

bool Instance::addressCouldReroute(int limit)
{
    // Only an IP rule ahead of the name's own rule, with another way out, can change where the
    // name goes. Otherwise a lookup would only leak the name to the resolver (global mode, the
    // relay's own hosts) and cost a round trip.
    Outbound *own = targetOf(limit);
    // Example: with limit 5 and IP rules 2 and 7, only rule 2 is compared; 7 comes after the
    // name's own rule and cannot win.
    for (int i : m_ipRules) {
        if (i >= limit)
            break;
        Outbound *other = targetOf(i);
        // Two different direct outbounds lead the same way, so a lookup could not change anything.
        if (other != own &&
            !(other->kind() == Outbound::Kind::Direct && own->kind() == Outbound::Kind::Direct))
            return true;
    }
    return false;
}

// The lowest rule index wins. If the name matches rule 4 and FINAL is 9, the limit is 4; should an
// address of the name match IP rule 2, the result is 2.
asio::awaitable<Outbound *> Instance::route(Destination &dest, Connection &conn, int &rule)
{
    rule = Router::kNoMatch;
    if (dest.ip) {
        rule = matchAddress(*dest.ip, Router::kNoMatch);
    } else {
        int limit = std::min(m_router.matchName(dest.name), m_router.finalRule());
        if (m_cfg.routingDomainResolve && addressCouldReroute(limit)) {
            auto [ec, addrs] = co_await m_resolver->resolve(dest.name, conn, kRoutingLookupTimeout);
            if (!ec) {
                for (const auto &a : addrs)
                    limit = std::min(limit, matchAddress(a, limit));
                // Kept so that a direct dial can use these addresses without a second lookup.
                dest.resolved = std::move(addrs);
            } else if (m_log.enabled(LogLevel::Debug)) {
                m_log.debug("cannot resolve " + dest.name + " for routing (" + ec.message() +
                            "), IP rules skipped");
            }
        }
        rule = limit;
    }
    // Brings in FINAL for address destinations; for names it is already part of the limit.
    rule = std::min(rule, m_router.finalRule());
    co_return targetOf(rule);
}

// Copies one direction until end of stream or error. An error aborts the whole connection, while
// an end of stream closes only the sending side of dst, so the opposite pump can finish.
asio::awaitable<void> Instance::pump(Connection &conn, Stream &src, Stream &dst,
                                     std::string *early, int &done, uint64_t &moved)
{
    if (early && !early->empty()) {
        if (co_await dst.writeAll(early->data(), early->size(), nullptr, 0)) {
            conn.abort();
            co_return;
        }
        countMoved(moved, early->size());
        early->clear();
        early->shrink_to_fit();
    }
    for (;;) {
        if (co_await src.waitReadable()) {
            conn.abort();
            co_return;
        }
        // A buffer only while data flows; it goes back to the pool when the source runs dry.
        auto lease = m_pool.acquire();
        for (;;) {
            error_code ec;
            const size_t n = src.readNow(lease.data(), BufferPool::kChunk, ec);
            if (n == 0) {
                if (ec == asio::error::would_block || ec == asio::error::try_again)
                    break;
                if (ec == asio::error::eof) {
                    dst.shutdownSend();
                    // The first direction to end shortens the deadline to 10 seconds for the
                    // other; the second leaves it alone, as relay() is about to return.
                    if (++done < 2)
                        conn.deadline = Clock::now() + kHalfClosedTimeout;
                } else {
                    conn.abort();
                }
                co_return;
            }
            // Renewed before the write and not during it, so a receiver that takes nothing for the
            // whole period is cut off as well.
            conn.deadline = Clock::now() + (done ? kHalfClosedTimeout : kIdleTimeout);
            if (co_await dst.writeAll(lease.data(), n, nullptr, 0)) {
                conn.abort();
                co_return;
            }
            // Counted only after the whole chunk was written, so a failed write adds nothing.
            countMoved(moved, n);
        }
    }
}

} // namespace fenwor
