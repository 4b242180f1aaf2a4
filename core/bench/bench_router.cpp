// Router and reader speed on a tunnel text of realistic size: a mainland-sized CIDR list
// (8,500 IPv4 and 1,500 IPv6 blocks), 5,000 domain suffixes and 100 keywords. The lists are
// synthetic (same shape and size as the downloaded ones), generated with a fixed seed.
#include "config.h"
#include "router.h"

#include <benchmark/benchmark.h>

#include <random>

using namespace fenwor;

namespace {

std::string tunnelText()
{
    std::mt19937 rng(2026);
    std::string cidrs;
    for (int i = 0; i < 8500; ++i) {
        const int prefix = 10 + static_cast<int>(rng() % 15);
        const uint32_t mask = ~uint32_t(0) << (32 - prefix);
        const uint32_t a = (static_cast<uint32_t>(rng()) | 0x01000000u) & mask;
        cidrs += std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
                 std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255) + "/" +
                 std::to_string(prefix) + ";";
    }
    char buf[64];
    for (int i = 0; i < 1500; ++i) {
        std::snprintf(buf, sizeof buf, "240%x:%x::/%d;", static_cast<unsigned>(rng() % 16),
                      static_cast<unsigned>(rng() % 65536), 20 + static_cast<int>(rng() % 29));
        cidrs += buf;
    }
    std::string text = "[General]\nloglevel = info\ndns-server = 8.8.8.8, 8.8.4.4\n"
                       "routing-domain-resolve = true\nsocks-interface = 127.0.0.1\n"
                       "socks-port = 7890\n\n[Proxy]\nTrojanWS = trojan, 203.0.113.9, 2053, "
                       "password = pw, ws = true, ws-path = /p, sni = node.example\n"
                       "Direct = direct\n\n[Proxy Group]\nFallback = fallback, TrojanWS, "
                       "check-interval = 600\n\n[Rule]\nIP-CIDR, " +
                       cidrs + ", Direct\n";
    for (int i = 0; i < 5000; ++i)
        text += "DOMAIN-SUFFIX, site" + std::to_string(rng() % 100000) + ".example" +
                (i % 3 ? ".cn" : ".com") + ", Direct\n";
    for (int i = 0; i < 100; ++i)
        text += "DOMAIN-KEYWORD, kw" + std::to_string(rng() % 100000) + ", Direct\n";
    text += "DOMAIN-SUFFIX, ipa.example, Direct\nDOMAIN-SUFFIX, ipb.example, Direct\n"
            "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\nFINAL, Fallback\n\n";
    return text;
}

const std::string &text()
{
    static const std::string t = tunnelText();
    return t;
}

const Router &router()
{
    static const Router r(*parseConfig(text()).config);
    return r;
}

void ParseTunnelText(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parseConfig(text()));
    state.counters["bytes"] = static_cast<double>(text().size());
}
BENCHMARK(ParseTunnelText)->Unit(benchmark::kMillisecond);

void BuildRouter(benchmark::State &state)
{
    const auto cfg = *parseConfig(text()).config;
    for (auto _ : state)
        benchmark::DoNotOptimize(Router(cfg));
}
BENCHMARK(BuildRouter)->Unit(benchmark::kMillisecond);

void LookupIpv4(benchmark::State &state)
{
    std::mt19937 rng(1);
    std::vector<uint32_t> addrs(4096);
    for (auto &a : addrs)
        a = static_cast<uint32_t>(rng());
    const Router &r = router();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.matchIpv4(addrs[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupIpv4);

void LookupIpv6(benchmark::State &state)
{
    std::mt19937_64 rng(2);
    std::vector<unsigned __int128> addrs(4096);
    for (auto &a : addrs)
        a = (static_cast<unsigned __int128>(0x2400 + rng() % 64) << 112) |
            (static_cast<unsigned __int128>(rng()) << 48) | rng();
    const Router &r = router();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.matchIpv6(addrs[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupIpv6);

void LookupName(benchmark::State &state)
{
    std::mt19937 rng(3);
    std::vector<std::string> names;
    for (int i = 0; i < 4096; ++i)
        names.push_back("www.cdn" + std::to_string(i) + ".site" + std::to_string(rng() % 100000) +
                        ".example" + (i % 2 ? ".cn" : ".com"));
    const Router &r = router();
    size_t i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(r.matchName(names[i++ & 4095]));
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(LookupName);

} // namespace

BENCHMARK_MAIN();
