// libFuzzer target: the SOCKS5 greeting and request parsers, fed the input as one stream, and
// the UDP datagram and trojan UDP packet readers on the same bytes.
#include "socks5.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
    // The UDP forms: whatever they find lies inside the input.
    const auto d = fenwor::socks5::parseDatagram(in);
    if (d.ok && (d.address.size() + d.payload.size() + 3 != in.size() || d.address.size() < 7))
        std::abort();
    const auto t = fenwor::socks5::parseTrojanPacket(in);
    if (t.status == fenwor::socks5::Status::Done &&
        (t.consumed > in.size() || t.address.size() + t.payload.size() + 4 != t.consumed))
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
