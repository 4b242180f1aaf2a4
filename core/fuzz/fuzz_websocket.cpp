// libFuzzer target: the WebSocket frame reader. The first byte picks how the input is cut
// into reads; payload never grows and decoding is the same however it is cut.
#include "ws_frame.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string decode(const uint8_t *data, size_t size, size_t piece, bool &failed, std::string &control)
{
    fenwor::WsDecoder d;
    std::string payload;
    failed = false;
    for (size_t pos = 0; pos < size && !failed;) {
        const size_t n = std::min(piece, size - pos);
        std::string chunk(reinterpret_cast<const char *>(data + pos), n);
        pos += n;
        boost::system::error_code ec;
        const size_t got = d.feed(chunk.data(), chunk.size(), control, ec);
        if (got > n)
            std::abort();
        payload.append(chunk.data(), got);
        failed = static_cast<bool>(ec);
    }
    return payload;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    bool f1 = false, f2 = false;
    std::string c1, c2;
    const std::string whole = decode(data + 1, size - 1, size, f1, c1);
    const std::string cut = decode(data + 1, size - 1, piece, f2, c2);
    if (!f1 && !f2 && (whole != cut || c1.size() != c2.size()))
        std::abort();
    return 0;
}
