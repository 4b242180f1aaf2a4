// libFuzzer target: the SOCKS5 greeting and request parsers, fed the input as one stream, and
// the UDP datagram and trojan UDP packet readers on the same bytes.
#include "socks5.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    // The UDP forms: whatever they find lies inside the input.
    // An address is exactly as long as its type says: 7 (IPv4), 19 (IPv6), or a name of 1 to
    // 255 bytes plus 4, so a one-byte name gives 5.
    const auto wellFormed = [](std::string_view a) {
        if (a.empty())
            return false;
        switch (static_cast<unsigned char>(a[0])) {
        case 0x01:
            return a.size() == 7;
        case 0x04:
            return a.size() == 19;
        case 0x03:
            return a.size() >= 5 && static_cast<unsigned char>(a[1]) > 0 &&
                   a.size() == 4 + static_cast<size_t>(static_cast<unsigned char>(a[1]));
        default:
            return false;
        }
    };
    const auto d = fenwor::socks5::parseDatagram(in);
    if (d.ok && (d.address.size() + d.payload.size() + 3 != in.size() || !wellFormed(d.address)))
        std::abort();
    const auto t = fenwor::socks5::parseTrojanPacket(in);
    if (t.status == fenwor::socks5::Status::Done &&
        (t.consumed > in.size() || t.address.size() + t.payload.size() + 4 != t.consumed ||
         !wellFormed(t.address)))
        std::abort();
    const auto g = fenwor::socks5::parseGreeting(in);
    if (g.status != fenwor::socks5::Status::Done)
        return 0;
    if (g.consumed > in.size())
        std::abort();
    in.remove_prefix(g.consumed);
    const auto r = fenwor::socks5::parseRequest(in);
    if (r.status == fenwor::socks5::Status::Done &&
        (r.consumed > in.size() || (r.atyp != 1 && r.atyp != 3 && r.atyp != 4)))
        std::abort();
    return 0;
}
