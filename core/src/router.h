// Rule matching: first matching rule wins. Built once per start; lookups do no allocation.
#pragma once

#include "config.h"

#include <climits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace fenwor {

// Sorted, merged, disjoint inclusive ranges; lookup is a binary search.
template <typename T> class RangeSet {
public:
    void add(T first, T last) { m_pending.push_back({first, last}); }
    void build();
    bool contains(T v) const;
    bool empty() const { return m_first.empty(); }
    size_t size() const { return m_first.size(); }

private:
    struct Range {
        T first, last;
    };
    std::vector<Range> m_pending;
    std::vector<T> m_first;
    std::vector<T> m_last;
};

using Ipv4Set = RangeSet<uint32_t>;
using Ipv6Set = RangeSet<unsigned __int128>;

Ipv4Set makeIpv4Set(const std::vector<CidrV4> &blocks);
Ipv6Set makeIpv6Set(const std::vector<CidrV6> &blocks);

struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Domain suffixes matched on label boundaries: "example.com" matches "example.com" and
// "a.example.com", never "badexample.com". Each suffix maps to the first rule that names it.
class SuffixMatcher {
public:
    void add(std::string_view suffix, int rule);
    // Lowest rule index whose suffix matches the (lower-case) name, or INT_MAX.
    int match(std::string_view name) const;
    size_t size() const { return m_map.size(); }

private:
    std::unordered_map<std::string, int, StringHash, std::equal_to<>> m_map;
};

class KeywordMatcher {
public:
    void add(std::string_view keyword, int rule);
    // Lowest rule index below `limit` whose keyword occurs in the name, or INT_MAX.
    int match(std::string_view name, int limit = INT_MAX) const;

private:
    std::vector<std::pair<std::string, int>> m_words; // in rule order
};

class Router {
public:
    static constexpr int kNoMatch = INT_MAX;

    explicit Router(const Config &cfg);

    // Lowest domain rule (suffix or keyword) matching the lower-case name.
    int matchName(std::string_view name) const;
    // Lowest IP rule below `limit` whose blocks hold the address.
    int matchIpv4(uint32_t addr, int limit = kNoMatch) const;
    int matchIpv6(unsigned __int128 addr, int limit = kNoMatch) const;

    int firstIpRule() const { return m_firstIpRule; }
    int finalRule() const { return m_finalRule; }
    const std::string &target(int rule) const { return m_targets[static_cast<size_t>(rule)]; }
    size_t ruleCount() const { return m_targets.size(); }

private:
    struct IpRule {
        int index;
        Ipv4Set v4;
        Ipv6Set v6;
    };
    std::vector<IpRule> m_ipRules;
    SuffixMatcher m_suffixes;
    KeywordMatcher m_keywords;
    std::vector<std::string> m_targets;
    int m_firstIpRule = kNoMatch;
    int m_finalRule = kNoMatch;
};

// Lower case and without a trailing dot, as the matchers expect.
std::string normalizeName(std::string_view name);

} // namespace fenwor
