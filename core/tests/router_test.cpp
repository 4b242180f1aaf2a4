// Matchers against a naive reference, and first-match-wins across rule kinds.
#include "router.h"

#include <gtest/gtest.h>

#include <random>

using namespace fenwor;

namespace {

bool naiveV4(const std::vector<CidrV4> &blocks, uint32_t a)
{
    for (const auto &b : blocks) {
        // Prefix 0 needs its own case because shifting a 32-bit value by 32 is undefined. A /24
        // shifts by 8 and gives 0xffffff00; mask 0 with address 0 matches everything.
        const uint32_t mask = b.prefix == 0 ? 0 : ~uint32_t(0) << (32 - b.prefix);
        if ((a & mask) == b.addr)
            return true;
    }
    return false;
}

bool naiveV6(const std::vector<CidrV6> &blocks, unsigned __int128 a)
{
    for (const auto &b : blocks) {
        using U = unsigned __int128;
        // The same guard at full width: a /0 would shift by 128, which is undefined for this type.
        const U mask = b.prefix == 0 ? 0 : ~U(0) << (128 - b.prefix);
        if ((a & mask) == b.addr)
            return true;
    }
    return false;
}

// Suffix on a label boundary, done the obvious way.
bool naiveSuffix(const std::string &name, const std::string &suffix)
{
    if (name == suffix)
        return true;
    // The strict size test keeps the dot's index from underflowing. For "badexample.com" against
    // "example.com" the index is 14 - 11 - 1 = 2, which holds 'd', so there is no match.
    return name.size() > suffix.size() &&
           name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
           name[name.size() - suffix.size() - 1] == '.';
}

} // namespace

TEST(Router, Ipv4RangesMatchTheNaiveReference)
{
    // A fixed seed replays the same blocks and probes on each run, so a failure can be reproduced.
    std::mt19937 rng(1);
    for (int round = 0; round < 20; ++round) {
        std::vector<CidrV4> blocks;
        const int n = 1 + static_cast<int>(rng() % 2000);
        // Clustered blocks so that overlaps, nesting and adjacency happen a lot.
        for (int i = 0; i < n; ++i) {
            const uint8_t prefix = static_cast<uint8_t>(rng() % 33);
            const uint32_t mask = prefix == 0 ? 0 : ~uint32_t(0) << (32 - prefix);
            const uint32_t addr = (static_cast<uint32_t>(rng() % 16) << 28) | (rng() & 0x0fffffff);
            // Masking here upholds what the naive reference needs: no host bits in a stored
            // address.
            blocks.push_back({addr & mask, prefix});
        }
        // The first block ends at 0xffffffff, where an end computed as one past the last address
        // would wrap to 0; the second starts at 0.
        if (round == 0)
            blocks = {{0xffffff00u, 24}, {0, 8}}; // the edges of the space
        const auto set = makeIpv4Set(blocks);
        for (int i = 0; i < 20000; ++i) {
            uint32_t a = static_cast<uint32_t>(rng());
            // The offset runs from -2 to +2 around a block's first address. Unsigned arithmetic
            // wraps, so a block at 0 can yield 0xfffffffe, which is still a valid probe.
            if (i % 3 == 0) // near a block boundary
                a = blocks[rng() % blocks.size()].addr + static_cast<uint32_t>(rng() % 5) - 2;
            ASSERT_EQ(set.contains(a), naiveV4(blocks, a)) << std::hex << a;
        }
        // Random probes would rarely hit the two extreme addresses, so each round checks them
        // explicitly.
        EXPECT_EQ(set.contains(0xffffffffu), naiveV4(blocks, 0xffffffffu));
        EXPECT_EQ(set.contains(0), naiveV4(blocks, 0));
    }
}

TEST(Router, Ipv6RangesMatchTheNaiveReference)
{
    std::mt19937_64 rng(2);
    using U = unsigned __int128;
    for (int round = 0; round < 10; ++round) {
        std::vector<CidrV6> blocks;
        for (int i = 0; i < 500; ++i) {
            const uint8_t prefix = static_cast<uint8_t>(rng() % 129);
            const U mask = prefix == 0 ? 0 : ~U(0) << (128 - prefix);
            const U addr = (U(0x2400 + rng() % 4) << 112) | (U(rng()) << 64) | rng();
            blocks.push_back({addr & mask, prefix});
        }
        const auto set = makeIpv6Set(blocks);
        for (int i = 0; i < 10000; ++i) {
            U a = (U(0x2400 + rng() % 4) << 112) | (U(rng()) << 64) | rng();
            // Half of the probes land one below, on or one above a block's first address, where an
            // off-by-one in the range bounds would show.
            if (i % 2 == 0)
                a = blocks[rng() % blocks.size()].addr + U(rng() % 3) - 1;
            ASSERT_EQ(set.contains(a), naiveV6(blocks, a));
        }
    }
}

TEST(Router, SuffixesMatchOnLabelBoundariesOnly)
{
    // The number given with each suffix is its rank: match returns the lowest one among all
    // suffixes that fit, whatever the order of adding, and INT_MAX when none does.
    SuffixMatcher m;
    m.add("example.com", 3);
    m.add("com", 7);
    m.add("a.example.com", 1);
    EXPECT_EQ(m.match("example.com"), 3);
    EXPECT_EQ(m.match("x.example.com"), 3);
    // All three suffixes fit here, with 3, 7 and 1, so the lowest wins rather than the first
    // added.
    EXPECT_EQ(m.match("a.example.com"), 1);
    EXPECT_EQ(m.match("b.a.example.com"), 1);
    // "example.com" fails for want of a dot before it, but "com" does follow a dot, hence 7.
    EXPECT_EQ(m.match("badexample.com"), 7);
    EXPECT_EQ(m.match("example.org"), INT_MAX);
    EXPECT_EQ(m.match("xcom"), INT_MAX);
    EXPECT_EQ(m.match(""), INT_MAX);
}

TEST(Router, NamesMatchTheNaiveReference)
{
    std::mt19937 rng(3);
    // Labels that contain one another give near misses: "ab" ends in "b" yet must not match the
    // suffix "b", while the keyword "b" does match it.
    const std::vector<std::string> labels = {"a", "b", "ab", "ba", "com", "cn", "x", "news"};
    auto randomName = [&] {
        std::string n;
        const int parts = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < parts; ++i)
            n += (i ? "." : "") + labels[rng() % labels.size()];
        return n;
    };
    std::vector<std::pair<int, std::string>> suffixes, keywords;
    Config cfg;
    // Each pass appends exactly one rule, so i is also the rule's position in cfg.rules, the
    // number the router reports. Repeated values may occur; the lowest index then counts.
    for (int i = 0; i < 60; ++i) {
        RuleConfig r;
        r.target = "T" + std::to_string(i);
        if (rng() % 2) {
            r.type = RuleConfig::Type::DomainSuffix;
            r.value = randomName();
            suffixes.push_back({i, r.value});
        } else {
            r.type = RuleConfig::Type::DomainKeyword;
            // A trailing dot ties the keyword to the end of a label that is not the last: "com."
            // is found in "com.cn" but not in "cn.com".
            r.value = labels[rng() % labels.size()] + (rng() % 2 ? "." : "");
            keywords.push_back({i, r.value});
        }
        cfg.rules.push_back(r);
    }
    const Router router(cfg);
    for (int i = 0; i < 20000; ++i) {
        const std::string name = randomName();
        // INT_MAX is both the start value for the minimum and the expected answer when no rule
        // matches.
        int expected = INT_MAX;
        for (const auto &[idx, s] : suffixes)
            if (naiveSuffix(name, s))
                expected = std::min(expected, idx);
        for (const auto &[idx, k] : keywords)
            if (name.find(k) != std::string::npos)
                expected = std::min(expected, idx);
        ASSERT_EQ(router.matchName(name), expected) << name;
    }
}

TEST(Router, FirstMatchingRuleWinsAcrossKinds)
{
    // Address rules carry their parsed block in v4 or v6 and leave value empty. EXPECT is used
    // because a fatal ASSERT returns void, which a lambda returning a rule cannot do.
    auto rule = [](RuleConfig::Type t, std::string v, std::string target) {
        RuleConfig r;
        r.type = t;
        r.target = std::move(target);
        if (t == RuleConfig::Type::IpCidr)
            EXPECT_TRUE(parseCidr(v, r.v4, r.v6));
        else
            r.value = std::move(v);
        return r;
    };
    Config cfg;
    // Positions in this list are the numbers checked below, from 0 for "A" to 6 for "G".
    cfg.rules = {rule(RuleConfig::Type::IpCidr, "10.0.0.0/8", "A"),
                 rule(RuleConfig::Type::DomainSuffix, "video.example", "B"),
                 rule(RuleConfig::Type::DomainKeyword, "google", "C"),
                 rule(RuleConfig::Type::IpCidr, "10.1.0.0/16", "D"),
                 rule(RuleConfig::Type::IpCidr, "2001:db8::/32", "E"),
                 rule(RuleConfig::Type::Final, "", "F"),
                 rule(RuleConfig::Type::DomainSuffix, "late.example", "G")};
    const Router r(cfg);
    EXPECT_EQ(r.matchIpv4(0x0a010203), 0); // both 10/8 and 10.1/16 hold it: the first counts
    EXPECT_EQ(r.matchIpv4(0x0b000001), Router::kNoMatch);
    EXPECT_EQ(r.matchIpv4(0x0a010203, 0), Router::kNoMatch); // limit excludes rule 0
    // The shift by 96 puts 2001:db8 in the top 32 bits, leaving the rest zero for the host part.
    const unsigned __int128 v6 = static_cast<unsigned __int128>(0x20010db8) << 96;
    EXPECT_EQ(r.matchIpv6(v6 | 5), 4);
    EXPECT_EQ(r.matchIpv6((static_cast<unsigned __int128>(0xffff) << 32) | 0x0a000001), 0)
        << "IPv4-mapped addresses match IPv4 blocks";
    // Both the suffix rule 1 and the keyword rule 2 fit this name; the lower index wins across the
    // two kinds.
    EXPECT_EQ(r.matchName("www.google.video.example"), 1);
    EXPECT_EQ(r.matchName("google.com"), 2);
    EXPECT_EQ(r.matchName("late.example"), 6); // matchers report it; FINAL (5) comes first
    EXPECT_EQ(r.finalRule(), 5);
    EXPECT_EQ(r.firstIpRule(), 0);
    EXPECT_EQ(r.target(1), "B");
}
