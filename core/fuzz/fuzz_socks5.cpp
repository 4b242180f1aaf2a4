// libFuzzer target: the SOCKS5 greeting and request parsers, fed the input as one stream.
#include "socks5.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string_view in(reinterpret_cast<const char *>(data), size);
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
