// Router and reader speed on the tunnel text of a mainland smart-mode connect, built from the
// client's own built-in routing lists (app/tunnel/data: the mainland CIDR list with IPv4 and
// IPv6 blocks, the mainland and overseas domain and keyword lists) the way the client writes
// it: all mainland blocks in one IP-CIDR rule, one rule per domain and per keyword.
// FENWOR_ROUTING_DATA names another folder with the same files.
#include "config.h"
#include "router.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

using namespace fenwor;

namespace {

// A variable that is set but empty still wins over the built-in folder, because only a null
// pointer falls through. lists() keeps what it read, so a change to the variable after the first
// use has no effect.
std::string dataDir()
{
    if (const char *d = std::getenv("FENWOR_ROUTING_DATA"))
        return d;
    return FENWOR_ROUTING_DATA_DIR;
}

// Returns the file's text without trailing line ends and semicolons. tunnelText() puts the CIDR
// list in the middle of a rule line, where a final newline would cut the rule in two. Line breaks
// further inside the text are kept.
std::string readList(const std::string &name)
{
    std::ifstream in(dataDir() + "/" + name, std::ios::binary);
    if (!in)
        throw std::runtime_error("cannot read " + dataDir() + "/" + name);
    std::ostringstream s;
    s << in.rdbuf();
    std::string text = s.str();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ';'))
        text.pop_back();
    return text;
}

// Cuts at semicolons and drops empty entries: "a;;b" gives "a" and "b". An empty entry would
// otherwise become a rule with no name in it.
std::vector<std::string> split(const std::string &list)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos <= list.size()) {
        // Without a further semicolon find() gives npos, the largest size_t, so min() ends the
        // last entry at the end of the text. The next pos is then size + 1, which stops the loop.
        const size_t end = std::min(list.find(';', pos), list.size());
        if (end > pos)
            out.push_back(list.substr(pos, end - pos));
        pos = end + 1;
    }
    return out;
}

struct Lists {
    // Left unsplit, since all blocks go into a single rule as they stand.
    std::string ipcn;
    std::vector<std::string> cnDomains, cnKeys, osDomains, osKeys;
};

const Lists &lists()
{
    // Read once, on the first call. If a file cannot be read the exception leaves the static
    // unset, and the next call tries again.
    static const Lists l = [] {
        Lists r;
        r.ipcn = readList("ipcn.txt");
        r.cnDomains = split(readList("cn_domains.txt"));
        r.cnKeys = split(readList("cn_domain_keys.txt"));
        r.osDomains = split(readList("os_domains.txt"));
        r.osKeys = split(readList("os_domain_keys.txt"));
        return r;
    }();
    return l;
}

std::string tunnelText()
{
    const Lists &l = lists();
    std::string t = "[General]\nloglevel = info\ndns-server = 8.8.8.8, 8.8.4.4\n"
                    "routing-domain-resolve = true\nsocks-interface = 127.0.0.1\n"
                    "socks-port = 7890\n\n[Proxy]\nTrojanWS = trojan, 203.0.113.9, 2053, "
                    "password = bench-password, ws = true, "
                    "ws-path = /7c04e1b9d52fa38e6b10c9d74a2e5f06, sni = node.example\n"
                    "Direct = direct\n\n[Proxy Group]\nFallback = fallback, TrojanWS, "
                    "check-interval = 600\n\n[Rule]\n";
    // Must stay the first rule: the samples take their blocks from rules.front(), and the lookups
    // count a result of 0 as a mainland hit.
    t += "IP-CIDR, " + l.ipcn + ", Direct\n";
    for (const auto &d : l.cnDomains)
        t += "DOMAIN-SUFFIX, " + d + ", Direct\n";
    for (const auto &k : l.cnKeys)
        t += "DOMAIN-KEYWORD, " + k + ", Direct\n";
    t += "DOMAIN-SUFFIX, ipinfo.io, Direct\nDOMAIN-SUFFIX, ifconfig.me, Direct\n"
         "IP-CIDR, 8.8.4.4/32;8.8.8.8/32, Fallback\n";
    for (const auto &d : l.osDomains)
        t += "DOMAIN-SUFFIX, " + d + ", Fallback\n";
    for (const auto &k : l.osKeys)
        t += "DOMAIN-KEYWORD, " + k + ", Fallback\n";
    t += "FINAL, Fallback\n\n";
    return t;
}

const std::string &text()
{
    static const std::string t = tunnelText();
    return t;
}

// Parsed once and shared by the samples and the router. A text the parser rejects ends in an
// exception that carries the parser's message.
const Config &config()
{
    static const Config c = [] {
        auto r = parseConfig(text());
        if (!r.config)
            throw std::runtime_error("the tunnel text does not parse: " + r.error);
        return *r.config;
    }();
    return c;
}

const Router &router()
{
    // config() finishes its own static before this one, so the configuration is destroyed after
    // the router.
    static const Router r(config());
    return r;
}

// Addresses inside the mainland blocks (hits) or anywhere (mostly misses), fixed seed.
std::vector<uint32_t> ipv4Sample(bool inside)
{
    std::mt19937 rng(inside ? 11 : 1);
    const auto &blocks = config().rules.front().v4;
    // 4096 is a power of two, which lets the lookup loops wrap their index with & 4095. Change
    // both together.
    std::vector<uint32_t> out(4096);
    for (auto &a : out) {
        if (!inside) {
            a = static_cast<uint32_t>(rng());
            continue;
        }
        const auto &b = blocks[rng() % blocks.size()];
        // Random bits for the host part only: a /24 shifts by 24 and leaves 0 to 255. A /32 has no
        // host part, and shifting a 32-bit value by 32 is undefined, hence the separate case.
        const uint32_t host = b.prefix == 32 ? 0 : static_cast<uint32_t>(rng()) >> b.prefix;
        a = b.addr | host;
    }
    return out;
}

std::vector<unsigned __int128> ipv6Sample(bool inside)
{
    std::mt19937_64 rng(inside ? 12 : 2);
    const auto &blocks = config().rules.front().v6;
    std::vector<unsigned __int128> out(4096);
    for (auto &a : out) {
        const unsigned __int128 r = (static_cast<unsigned __int128>(rng()) << 64) | rng();
        if (!inside) {
            // The shift clears the top three bits and the OR sets the lowest of them, giving 001,
            // so the first hex digit is 2 or 3.
            a = (r >> 3) | (static_cast<unsigned __int128>(1) << 125); // 2000::/3
            continue;
        }
        const auto &b = blocks[rng() % blocks.size()];
        // As for IPv4, a shift by the full width is undefined, so a /128 adds nothing; a /32 gets
        // 96 random bits.
        a = b.addr | (b.prefix == 128 ? 0 : r >> b.prefix);
    }
    return out;
}

void ParseTunnelText(benchmark::State &state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(parseConfig(text()));
    const auto &c = config();
    state.counters["bytes"] = static_cast<double>(text().size());
    state.counters["rules"] = static_cast<double>(c.rules.size());
    state.counters["v4_blocks"] = static_cast<double>(c.rules.front().v4.size());
    state.counters["v6_blocks"] = static_cast<double>(c.rules.front().v6.size());
}
BENCHMARK(ParseTunnelText)->Unit(benchmark::kMillisecond);

// What a start does with the text before it listens: read it and build the matchers.
void ParseAndBuildRouter(benchmark::State &state)
{
    // The parsed result and the router are destroyed within the iteration, so their teardown is
    // timed too.
    for (auto _ : state) {
        auto r = parseConfig(text());
        benchmark::DoNotOptimize(Router(*r.config));
    }
}
BENCHMARK(ParseAndBuildRouter)->Unit(benchmark::kMillisecond);

template <bool Inside> void LookupIpv4(benchmark::State &state)
{
    // Sample and router are made before the loop, which keeps file reading, parsing and building
    // out of the lookup time.
    const auto addrs = ipv4Sample(Inside);
    const Router &r = router();
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        const int rule = r.matchIpv4(addrs[i++ & 4095]);
        hits += rule == 0;
        benchmark::DoNotOptimize(rule);
    }
    state.SetItemsProcessed(state.iterations());
    // i has advanced once per iteration, so this is hits per lookup. The random sample can also
    // land in mainland blocks, so its share need not be 0.
    state.counters["mainland_share"] = static_cast<double>(hits) / static_cast<double>(i);
}
BENCHMARK(LookupIpv4<false>)->Name("LookupIpv4/random");
BENCHMARK(LookupIpv4<true>)->Name("LookupIpv4/mainland");

template <bool Inside> void LookupIpv6(benchmark::State &state)
{
    const auto addrs = ipv6Sample(Inside);
    const Router &r = router();
    size_t i = 0, hits = 0;
    for (auto _ : state) {
        const int rule = r.matchIpv6(addrs[i++ & 4095]);
        hits += rule == 0;
        benchmark::DoNotOptimize(rule);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["mainland_share"] = static_cast<double>(hits) / static_cast<double>(i);
}
BENCHMARK(LookupIpv6<false>)->Name("LookupIpv6/random");
BENCHMARK(LookupIpv6<true>)->Name("LookupIpv6/mainland");

// Names under every listed domain, names holding a listed keyword, and names that match
// nothing and so go through every suffix and keyword check.
void LookupName(benchmark::State &state)
{
    const Lists &l = lists();
    std::mt19937 rng(3);
    std::vector<std::string> names;
    for (const auto *list : {&l.cnDomains, &l.osDomains})
        for (const auto &d : *list)
            names.push_back("www.cdn" + std::to_string(rng() % 1000) + "." + d);
    for (const auto *list : {&l.cnKeys, &l.osKeys})
        for (const auto &k : *list)
            names.push_back("img" + std::to_string(rng() % 1000) + k + "-static.example.net");
    // Taken before the loop below, which grows names. It adds as many unlisted names as there are
    // listed ones.
    const size_t listed = names.size();
    for (size_t i = 0; i < listed; ++i)
        names.push_back("host" + std::to_string(rng() % 100000) + ".unlisted" +
                        std::to_string(rng() % 1000) + ".example.org");
    // Done ahead of the loop, so the time covers matching alone and not normalizing.
    for (auto &n : names)
        n = normalizeName(n);
    const Router &r = router();
    size_t i = 0, matched = 0;
    for (auto _ : state) {
        // The number of names follows the lists, so the index wraps with % and needs at least one
        // name.
        const int rule = r.matchName(names[i++ % names.size()]);
        matched += rule != Router::kNoMatch;
        benchmark::DoNotOptimize(rule);
    }
    state.SetItemsProcessed(state.iterations());
    // Listed names fill the first half, so a run shorter than one pass over names shows a higher
    // share than a long one.
    state.counters["matched_share"] = static_cast<double>(matched) / static_cast<double>(i);
}
BENCHMARK(LookupName);

} // namespace

BENCHMARK_MAIN();
