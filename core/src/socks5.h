// SOCKS5 (RFC 1928) handshake parsing, kept free of I/O so it can be tested and fuzzed alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fenwor::socks5 {

enum class Status { NeedMore, Done, Fail };

// Reply codes of RFC 1928 section 6.
enum Reply : uint8_t {
    kSucceeded = 0x00,
    kGeneralFailure = 0x01,
    kNotAllowed = 0x02,
    kNetworkUnreachable = 0x03,
    kHostUnreachable = 0x04,
    kConnectionRefused = 0x05,
    kTtlExpired = 0x06,
    kCommandNotSupported = 0x07,
    kAddressTypeNotSupported = 0x08,
};

struct Greeting {
    Status status = Status::NeedMore;
    size_t consumed = 0;
    bool noAuthOffered = false;
};
// Version 5, one or more methods. A wrong version or no methods is a Fail.
Greeting parseGreeting(std::string_view in);

struct Request {
    Status status = Status::NeedMore;
    size_t consumed = 0;
    // On Fail: the reply code to send, or 0xff when the connection should just be closed.
    uint8_t failReply = 0xff;
    uint8_t cmd = 0;          // 1 CONNECT, 3 UDP ASSOCIATE
    uint8_t atyp = 0;         // 1 IPv4, 3 name, 4 IPv6
    unsigned char addr[16]{}; // network order for 1 and 4
    std::string host;         // for 3
    uint16_t port = 0;
};
Request parseRequest(std::string_view in);

// Reply with an all-zero IPv4 bound address, 10 bytes.
std::string makeReply(uint8_t code);

// Length of the address at the front of `in` (ATYP, address, port: the form SOCKS5 requests,
// SOCKS5 UDP datagrams and trojan's UDP packets share); 0 when incomplete, -1 when invalid.
long addressLength(std::string_view in);

// A SOCKS5 UDP datagram: RSV(2) FRAG ATYP address port, then the payload.
struct Datagram {
    bool ok = false;
    uint8_t frag = 0;
    std::string_view address; // ATYP, address and port
    std::string_view payload;
};
Datagram parseDatagram(std::string_view in);

// A trojan UDP packet: ATYP address port, length(2), CRLF, payload.
struct TrojanPacket {
    Status status = Status::NeedMore;
    size_t consumed = 0;
    std::string_view address;
    std::string_view payload;
};
TrojanPacket parseTrojanPacket(std::string_view in);

} // namespace fenwor::socks5
