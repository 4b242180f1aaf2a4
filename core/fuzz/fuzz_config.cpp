// libFuzzer target: the configuration reader. Any text must give a config or an error.
#include "config.h"
#include "router.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    auto r = fenwor::parseConfig(text);
    if (r.config.has_value() == !r.error.empty())
        std::abort(); // exactly one of them
    if (r.config) {
        const fenwor::Router router(*r.config); // building the matchers must hold too
        (void)router.matchName("www.example.com");
        (void)router.matchIpv4(0x7f000001);
    }
    return 0;
}
