// SOCKS5 UDP ASSOCIATE: datagrams from the client, routed one by one by the same rules, leave
// direct from a socket of the association or inside trojan's UDP form over a carrier of their
// outbound; answers come back to the client with the address they came from.
#include "instance.h"
#include "socks5.h"
#include "sys_socket.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstring>

namespace fenwor {

namespace {
using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using udp = asio::ip::udp;
// Errors come back as a tuple element instead of an exception, so a wait on a socket that
// closeAll() has closed ends its loop in the ordinary way.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);
// An association with no datagram either way for this long ends.
constexpr auto kUdpIdleTimeout = 120s;
constexpr size_t kMaxRoutes = 1024;
// The largest length a 16-bit field can hold; each receive offers this much room so that a
// datagram is not cut.
constexpr size_t kMaxDatagram = 65535;

// Builds the SOCKS5 address form: a type byte, the raw address, then the port with its high byte
// first. Port 443 is 0x01BB, so it ends in the bytes 01 BB.
std::string addressOf(const udp::endpoint &ep)
{
    std::string a;
    auto ip = ep.address();
    if (ip.is_v6() && ip.to_v6().is_v4_mapped())
        ip = asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    if (ip.is_v4()) {
        a += '\x01';
        const auto b = ip.to_v4().to_bytes();
        a.append(reinterpret_cast<const char *>(b.data()), b.size());
    } else {
        a += '\x04';
        const auto b = ip.to_v6().to_bytes();
        a.append(reinterpret_cast<const char *>(b.data()), b.size());
    }
    a += static_cast<char>(ep.port() >> 8);
    a += static_cast<char>(ep.port() & 0xff);
    return a;
}

// From a checked address (socks5::addressLength > 0).
Destination destinationOf(std::string_view a)
{
    // The port is read from the last two bytes whatever the type is, which is why the view must
    // hold exactly one address and nothing after it.
    Destination d;
    const auto *p = reinterpret_cast<const unsigned char *>(a.data());
    const size_t n = a.size();
    d.port = static_cast<uint16_t>((p[n - 2] << 8) | p[n - 1]);
    if (p[0] == 0x01) {
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), p + 1, 4);
        d.ip = asio::ip::address_v4(b);
    } else if (p[0] == 0x04) {
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), p + 1, 16);
        d.ip = asio::ip::address_v6(b);
    } else {
        const std::string host(a.substr(2, p[1]));
        error_code ec;
        const auto literal = asio::ip::make_address(host, ec);
        if (!ec)
            d.ip = literal;
        else
            d.name = normalizeName(host);
    }
    return d;
}

} // namespace

// One trojan stream and the outbound it was dialled for. The association owns it through a
// unique_ptr, so its address stays the same while the vector grows and its reader may keep a
// reference.
struct Instance::UdpCarrier {
    Outbound *via = nullptr;
    std::unique_ptr<Stream> stream;
    // Set by a failed write or by the reader's end. No datagram is sent on the carrier after that,
    // but it must stay allocated until readerDone is set too.
    bool dead = false;
    bool readerDone = false; // its reader no longer touches it: it may go
};

// State shared by the coroutines of one association. It lives in udpAssociate's frame and the
// readers hold references to it, so that frame must not end while readers is above zero.
struct Instance::UdpAssociation {

    UdpAssociation(asio::any_io_executor ex, Connection &c)
        : conn(c), local(ex), direct4(ex), direct6(ex), readersDone(ex)
    {
    }
    // Ends every wait of the association by closing what it waits on. Whichever side notices the
    // end first calls it; the flag makes later calls do nothing, and coroutines test it after each
    // suspension to see that they must leave.
    void closeAll()
    {
        if (closed)
            return;
        closed = true;
        error_code ec;
        local.close(ec);
        direct4.close(ec);
        direct6.close(ec);
        for (auto &c : carriers)
            if (c->stream)
                c->stream->close();
        conn.client->close();
    }
    void touch() { conn.deadline = Clock::now() + kUdpIdleTimeout; }

    Connection &conn;
    udp::socket local; // faces the client
    asio::ip::address clientIp;
    uint16_t clientPort = 0; // 0: taken from the first datagram
    // Set by the first valid datagram. Until then there is nowhere to send an answer, and
    // afterwards only this exact endpoint is accepted.
    std::optional<udp::endpoint> client;
    udp::socket direct4, direct6;
    std::vector<std::unique_ptr<UdpCarrier>> carriers;
    std::unordered_map<std::string, Outbound *> routes; // by address without the port
    int readers = 0;
    asio::steady_timer readersDone;
    bool closed = false;
};

// Starts a reader and counts it before it can run. The completion handler counts it out however it
// ended, an exception included, and the last one wakes udpAssociate, which may be waiting to
// destroy a.
template <typename Awaitable> void Instance::spawnReader(UdpAssociation &a, Awaitable &&reader)
{
    ++a.readers;
    asio::co_spawn(*m_ioc, std::forward<Awaitable>(reader), [&a](std::exception_ptr) {
        if (--a.readers == 0)
            a.readersDone.cancel();
    });
}

namespace {

// Where an outbound sends traffic now: a group's current member, followed a few levels deep.
Outbound *effective(Outbound *out)
{
    // Follows at most four groups, so groups that refer to each other cannot loop for ever. A
    // deeper chain returns a group, which udpSend drops because it is neither direct nor trojan.
    for (int depth = 0; out && out->kind() == Outbound::Kind::Group && depth < 4; ++depth)
        out = static_cast<FallbackGroup *>(out)->current();
    return out;
}

} // namespace

// Runs one association from the request to its end: opens the client-facing socket, tells the
// client its address, then runs the control watcher and the datagram loop together. Both must
// finish before the readers are waited for. Each setup step runs only if ec is still clear, so the
// first failure is the one reported.
asio::awaitable<void> Instance::udpAssociate(Connection &conn, uint16_t clientPort)
{
    TcpStream &client = *conn.client;
    UdpAssociation a(m_ioc->get_executor(), conn);
    error_code ec;
    const auto localIp = client.socket().local_endpoint(ec).address();
    if (!ec)
        a.clientIp = client.socket().remote_endpoint(ec).address();
    if (!ec)
        a.local.open(localIp.is_v6() ? udp::v6() : udp::v4(), ec);
    if (!ec)
        sys::noInherit(a.local);
    // Bound to the address on which the client reached the TCP connection, so the client can reach
    // the relay the same way; port 0 lets the system choose one.
    if (!ec)
        a.local.bind(udp::endpoint(localIp, 0), ec);
    if (!ec)
        a.local.non_blocking(true, ec);
    udp::endpoint bound;
    if (!ec)
        bound = a.local.local_endpoint(ec);
    if (ec) {
        m_log.warning("cannot open a UDP relay socket: " + ec.message());
        const auto r = socks5::makeReply(socks5::kGeneralFailure);
        co_await client.writeAll(r.data(), r.size(), nullptr, 0);
        co_return;
    }
    a.clientPort = clientPort;
    // The length is given because the text holds zero bytes: version 5, success and the reserved
    // byte. The bound address follows, and it is where the client must send its datagrams.
    const std::string reply = std::string("\x05\x00\x00", 3) + addressOf(bound);
    if (co_await client.writeAll(reply.data(), reply.size(), nullptr, 0))
        co_return;
    a.touch();
    co_await (udpWatchControl(a) && udpFromClient(a));
    a.closeAll();
    // The readers still use a after closeAll() and only leave when their waits complete. The timer
    // never expires by itself; the last reader cancels it, and the loop checks the count again
    // after each wake-up.
    while (a.readers > 0) {
        a.readersDone.expires_at(asio::steady_timer::time_point::max());
        co_await a.readersDone.async_wait(kAwait);
    }
}

asio::awaitable<void> Instance::udpWatchControl(UdpAssociation &a)
{
    // The association lives as long as its TCP connection; nothing else is expected on it.
    char sink[256];
    for (;;) {
        if (co_await a.conn.client->waitReadable())
            break;
        error_code ec;
        // Bytes on the control connection are read and thrown away. Only an end of stream or a
        // real error ends the association; would_block means waiting again.
        const size_t n = a.conn.client->readNow(sink, sizeof sink, ec);
        if (n == 0 && ec != asio::error::would_block && ec != asio::error::try_again)
            break;
    }
    a.closeAll();
}

// Reads the client's datagrams and sends them on one at a time. Each udpSend is awaited before the
// next receive, so the views into the lease stay valid and two sends never look for a carrier at
// once.
asio::awaitable<void> Instance::udpFromClient(UdpAssociation &a)
{
    auto lease = m_pool.acquire();
    for (;;) {
        auto [wec] = co_await a.local.async_wait(udp::socket::wait_read, kAwait);
        if (wec || a.closed)
            break;
        // Takes all that has queued up after one wake-up, until the socket would block.
        for (;;) {
            udp::endpoint from;
            error_code ec;
            const size_t n = a.local.receive_from(asio::buffer(lease.data(), kMaxDatagram), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (ec || a.closed) {
                if (a.closed)
                    co_return;
                continue; // e.g. an ICMP error from an earlier answer: not fatal
            }
            // Only the client that asked, from the port it named (or first used).
            if (from.address() != a.clientIp || (a.clientPort && from.port() != a.clientPort) ||
                (a.client && from != *a.client))
                continue;
            const auto d = socks5::parseDatagram(std::string_view(lease.data(), n));
            if (!d.ok || d.frag != 0)
                continue; // fragments are not reassembled
            // Fixed only after the source and the format have been checked, so a malformed
            // datagram cannot claim the association's client endpoint.
            a.client = from;
            a.touch();
            co_await udpSend(a, d.address, d.payload);
            if (a.closed)
                co_return;
        }
    }
    a.closeAll();
}

// Routes one datagram and sends it. Any co_await here may let closeAll() run, so a.closed is
// checked after routing, resolving and dialling, before anything new is opened or stored. A
// failure drops the datagram and leaves the association running.
asio::awaitable<void> Instance::udpSend(UdpAssociation &a, std::string_view address,
                                        std::string_view payload)
{
    Destination dest = destinationOf(address);
    // Drops the two port bytes: 01 7F 00 00 01 01 BB gives a five-byte key, and datagrams to other
    // ports of that host reuse the same route.
    const std::string key(address.substr(0, address.size() - 2));
    Outbound *out = nullptr;
    if (const auto it = a.routes.find(key); it != a.routes.end()) {
        out = it->second;
    } else {
        int rule = Router::kNoMatch;
        out = co_await route(dest, a.conn, rule);
        if (a.closed)
            co_return;
        if (m_log.enabled(LogLevel::Debug))
            m_log.debug("udp " + dest.text() + " -> " + out->name());
        // A full cache is emptied whole; the cost is routing those addresses again.
        if (a.routes.size() >= kMaxRoutes)
            a.routes.clear();
        a.routes[key] = out;
    }
    // The cache holds the outbound the rule named, and the group is followed again for each
    // datagram, so a change of its current member takes effect without clearing routes.
    out = effective(out);
    if (!out)
        co_return;
    if (out->kind() == Outbound::Kind::Direct) {
        std::vector<asio::ip::address> addrs;
        if (dest.ip) {
            addrs.push_back(*dest.ip);
        } else if (!dest.resolved.empty()) {
            // Addresses found while routing save a second lookup. destinationOf leaves them empty,
            // so after a cache hit a name goes to the resolver.
            addrs = dest.resolved;
        } else {
            auto [ec, found] = co_await m_resolver->resolve(dest.name, a.conn, 5s);
            if (ec || a.closed)
                co_return;
            addrs = std::move(found);
        }
        if (addrs.empty())
            co_return;
        const auto ip = addrs.front();
        udp::socket &s = ip.is_v4() ? a.direct4 : a.direct6;
        // One socket per address family, opened at the first need. Its reader starts only here, so
        // each open socket has exactly one; after a failed open it is closed again and the next
        // datagram retries.
        if (!s.is_open()) {
            error_code ec;
            s.open(ip.is_v4() ? udp::v4() : udp::v6(), ec);
            if (!ec)
                sys::noInherit(s);
            if (!ec)
                s.non_blocking(true, ec);
            if (ec) {
                s.close(ec);
                co_return;
            }
            spawnReader(a, udpFromDirect(a, s));
        }
        error_code ec;
        s.send_to(asio::buffer(payload.data(), payload.size()), udp::endpoint(ip, dest.port), 0, ec);
        if (!ec)
            a.conn.bytesUp += payload.size();
        co_return;
    }
    if (out->kind() != Outbound::Kind::Trojan)
        co_return; // drop and reject: the datagram goes nowhere

    UdpCarrier *carrier = nullptr;
    for (auto &c : a.carriers)
        if (c->via == out && !c->dead)
            carrier = c.get();
    if (!carrier) {
        // Carriers given up earlier go now, or a server that keeps breaking them would have the
        // association hold every one until it ends.
        std::erase_if(a.carriers, [](auto &c) { return c->dead && c->readerDone; });
        auto r = co_await static_cast<TrojanOutbound *>(out)->dialUdp(*m_env, dest, a.conn);
        if (a.closed) {
            if (r.stream)
                r.stream->close();
            co_return;
        }
        if (r.ec) {
            if (m_log.enabled(LogLevel::Debug))
                m_log.debug("udp via " + out->name() + " failed: " + r.why);
            co_return;
        }
        // No second carrier for this outbound can have appeared during the dial, since sends run
        // one after another.
        a.carriers.push_back(std::make_unique<UdpCarrier>());
        carrier = a.carriers.back().get();
        carrier->via = out;
        carrier->stream = std::move(r.stream);
        spawnReader(a, udpFromCarrier(a, *carrier));
    }
    // The trojan packet header: address, two-byte length, CRLF. A payload of 300 bytes is 0x012C,
    // so 01 2C 0D 0A follows the address.
    std::string head(address);
    head += static_cast<char>(payload.size() >> 8);
    head += static_cast<char>(payload.size() & 0xff);
    head += "\r\n";
    if (co_await carrier->stream->writeAll(head.data(), head.size(), payload.data(), payload.size())) {
        // Closing the stream also wakes the reader, which sets readerDone; only then can a later
        // dial erase the carrier.
        carrier->dead = true;
        carrier->stream->close();
        co_return;
    }
    a.conn.bytesUp += payload.size();
}

asio::awaitable<void> Instance::udpFromDirect(UdpAssociation &a, udp::socket &s)
{
    auto lease = m_pool.acquire();
    constexpr size_t kRoom = 3 + 19; // RSV FRAG and the largest IP address form
    for (;;) {
        auto [wec] = co_await s.async_wait(udp::socket::wait_read, kAwait);
        if (wec || a.closed)
            co_return;
        for (;;) {
            udp::endpoint from;
            error_code ec;
            const size_t n = s.receive_from(asio::buffer(lease.data() + kRoom, kMaxDatagram), from, 0, ec);
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                break;
            if (a.closed)
                co_return;
            if (ec || !a.client)
                continue;
            const std::string addr = addressOf(from);
            // The header is placed right before the payload, so the payload is never moved. An
            // IPv4 address form takes 7 bytes and starts the header at 22 - 3 - 7 = 12; an IPv6
            // form takes 19 and starts it at 0.
            char *start = lease.data() + kRoom - 3 - addr.size();
            std::memcpy(start, "\0\0\0", 3);
            std::memcpy(start + 3, addr.data(), addr.size());
            a.local.send_to(asio::buffer(start, 3 + addr.size() + n), *a.client, 0, ec);
            a.conn.bytesDown += n;
            a.touch();
        }
    }
}

// Cuts the carrier's byte stream into packets and passes each to the client. Packets need not
// match reads: in keeps an unfinished one until more bytes come.
asio::awaitable<void> Instance::udpFromCarrier(UdpAssociation &a, UdpCarrier &c)
{
    Stream &s = *c.stream;
    std::string in;
    std::string out;
    auto lease = m_pool.acquire();
    for (;;) {
        if (co_await s.waitReadable())
            break;
        error_code ec;
        const size_t n = s.readNow(lease.data(), BufferPool::kChunk, ec);
        if (n == 0) {
            if (ec == asio::error::would_block || ec == asio::error::try_again)
                continue;
            break;
        }
        in.append(lease.data(), n);
        size_t at = 0;
        bool bad = false;
        for (;;) {
            const auto p = socks5::parseTrojanPacket(std::string_view(in).substr(at));
            if (p.status == socks5::Status::NeedMore)
                break;
            if (p.status == socks5::Status::Fail) {
                bad = true;
                break;
            }
            at += p.consumed;
            if (!a.client)
                continue;
            out.assign("\0\0\0", 3);
            out.append(p.address).append(p.payload);
            a.local.send_to(asio::buffer(out), *a.client, 0, ec);
            a.conn.bytesDown += p.payload.size();
            a.touch();
        }
        // Removes the complete packets in one step. After two packets and half of a third, at
        // marks the end of the second and the half stays for the next read.
        in.erase(0, at);
        if (bad) {
            // Nothing marks where the next packet starts: the carrier is given up, and the
            // next datagram for this outbound opens a new one.
            m_log.info("udp via " + c.via->name() + ": malformed packet from the server, carrier closed");
            break;
        }
    }
    // Every way out of the loop ends here, so a carrier whose reader has stopped gets no more
    // datagrams. readerDone comes last because c may be erased once it is set.
    c.dead = true;
    s.close();
    c.readerDone = true;
}

} // namespace fenwor
