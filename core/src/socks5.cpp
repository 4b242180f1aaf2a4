/*
 * Parses SOCKS5 and trojan messages from the front of a byte buffer and keeps no state between
 * calls. On NeedMore the caller comes back with the same bytes plus more, as parsing restarts from
 * the beginning; on Done, consumed tells how much to drop. Both UDP parsers measure their address
 * with addressLength and return views into the input, which must outlive them.
 */
#include "socks5.h"

#include <cstring>

namespace fenwor::socks5 {

Greeting parseGreeting(std::string_view in)
{
    Greeting g;
    if (in.size() < 2)
        return g;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    if (p[0] != 5 || p[1] == 0) {
        g.status = Status::Fail;
        return g;
    }
    const size_t need = 2 + size_t(p[1]);
    if (in.size() < need)
        return g;
    // Done is reported even when method 0 is not among those offered, so the caller has to check
    // noAuthOffered. The bytes 05 02 00 02 give need = 4 and set it.
    for (size_t i = 2; i < need; ++i)
        g.noAuthOffered = g.noAuthOffered || p[i] == 0x00;
    g.consumed = need;
    g.status = Status::Done;
    return g;
}

Request parseRequest(std::string_view in)
{
    Request r;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    // A wrong version fails on the first byte instead of waiting for a full header.
    if (in.size() >= 1 && p[0] != 5) {
        r.status = Status::Fail; // not SOCKS5: nothing sensible to answer
        return r;
    }
    if (in.size() < 4)
        return r;
    if (p[1] != 0x01 && p[1] != 0x03) {
        r.status = Status::Fail;
        r.failReply = kCommandNotSupported; // BIND and anything unknown
        return r;
    }
    r.cmd = p[1];
    r.atyp = p[3];
    size_t addrLen = 0, at = 4;
    switch (r.atyp) {
    case 0x01:
        addrLen = 4;
        break;
    case 0x04:
        addrLen = 16;
        break;
    case 0x03:
        if (in.size() < 5)
            return r;
        addrLen = p[4];
        at = 5;
        if (addrLen == 0) {
            r.status = Status::Fail;
            r.failReply = kHostUnreachable;
            return r;
        }
        break;
    default:
        r.status = Status::Fail;
        r.failReply = kAddressTypeNotSupported;
        return r;
    }
    // The last 2 bytes are the port. An 11-byte name needs 5 + 11 + 2 = 18 bytes.
    const size_t need = at + addrLen + 2;
    if (in.size() < need)
        return r;
    if (r.atyp == 0x03) {
        r.host.assign(in.data() + at, addrLen);
        // Refuses control characters, NUL included, and spaces. With a signed char, bytes from
        // 0x80 up would be negative and refused too.
        for (unsigned char c : r.host) {
            if (c <= ' ' || c == 0x7f) {
                r.status = Status::Fail;
                r.failReply = kHostUnreachable;
                return r;
            }
        }
    } else {
        std::memcpy(r.addr, p + at, addrLen);
    }
    // The port is big-endian: 0x01 0xBB is 443.
    r.port = static_cast<uint16_t>((p[at + addrLen] << 8) | p[at + addrLen + 1]);
    r.consumed = need;
    r.status = Status::Done;
    return r;
}

std::string makeReply(uint8_t code)
{
    // The list form keeps the zero bytes, where a plain C string would end at the first one.
    return std::string({'\x05', static_cast<char>(code), '\x00', '\x01', '\0', '\0', '\0', '\0',
                        '\0', '\0'});
}

long addressLength(std::string_view in)
{
    if (in.empty())
        return 0;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    long need = 0;
    switch (p[0]) {
    case 0x01:
        need = 1 + 4 + 2;
        break;
    case 0x04:
        need = 1 + 16 + 2;
        break;
    case 0x03:
        if (in.size() < 2)
            return 0;
        if (p[1] == 0)
            return -1;
        need = 2 + p[1] + 2;
        break;
    default:
        return -1;
    }
    return static_cast<long>(in.size()) < need ? 0 : need;
}

Datagram parseDatagram(std::string_view in)
{
    Datagram d;
    if (in.size() < 4)
        return d;
    d.frag = static_cast<uint8_t>(in[2]);
    const long n = addressLength(in.substr(3));
    // The rest of a datagram cannot arrive later, so an incomplete address is rejected just like
    // an invalid one.
    if (n <= 0)
        return d;
    d.address = in.substr(3, static_cast<size_t>(n));
    d.payload = in.substr(3 + static_cast<size_t>(n));
    d.ok = true;
    return d;
}

TrojanPacket parseTrojanPacket(std::string_view in)
{
    TrojanPacket t;
    const long n = addressLength(in);
    if (n < 0) {
        t.status = Status::Fail;
        return t;
    }
    const size_t a = static_cast<size_t>(n);
    if (n == 0 || in.size() < a + 4)
        return t;
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    const size_t len = (size_t(p[a]) << 8) | p[a + 1];
    // Checked before waiting for the payload, so a stream that is out of step fails at once rather
    // than after up to 65535 more bytes.
    if (p[a + 2] != '\r' || p[a + 3] != '\n') {
        t.status = Status::Fail;
        return t;
    }
    if (in.size() < a + 4 + len)
        return t;
    t.address = in.substr(0, a);
    t.payload = in.substr(a + 4, len);
    t.consumed = a + 4 + len;
    t.status = Status::Done;
    return t;
}

} // namespace fenwor::socks5
